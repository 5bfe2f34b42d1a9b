# research_run_bench: a whole run against instant fakes (target <= 1 s), phase 1 against 1-second
# fakes (about 3 s), 20 runs at once through the service on 4 workers (each report stored once).
# It speaks to the test fakes, so it exists only where the tests are built.
if(TARGET quillon_service AND TARGET quillon_test_support)
  add_executable(research_run_bench ${CMAKE_CURRENT_LIST_DIR}/research_run_bench.cpp)
  target_link_libraries(research_run_bench PRIVATE quillon_service quillon_pipeline quillon_test_support)
endif()
