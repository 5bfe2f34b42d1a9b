# batch_poll_bench: one poll of 200 parked jobs whose batches are still running at the provider
# fakes (target: one request per submission, under 1 s). It speaks to the test fakes, so it exists
# only where the tests are built.
if(TARGET quillon_service AND TARGET quillon_test_support)
  add_executable(batch_poll_bench ${CMAKE_CURRENT_LIST_DIR}/batch_poll_bench.cpp)
  target_link_libraries(batch_poll_bench PRIVATE quillon_service quillon_test_support)
endif()
