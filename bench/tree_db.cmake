# Tree database benchmark (a program, not a test): bench/tree_db_bench FILE (see README "Benchmarks")
add_executable(tree_db_bench ${CMAKE_CURRENT_LIST_DIR}/tree_db_bench.cpp)
target_link_libraries(tree_db_bench PRIVATE quillon_trees)
