# Task-card benchmark (a program, not a test): bench/research_tasks_bench [FILE] [--runs N]
add_executable(research_tasks_bench ${CMAKE_CURRENT_LIST_DIR}/research_tasks_bench.cpp)
target_link_libraries(research_tasks_bench PRIVATE quillon_findings)
