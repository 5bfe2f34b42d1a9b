# jobs_bench: job throughput (1,000 trivial jobs, 4 workers) and the CPU cost of 200 idle event streams.
if(TARGET quillon_service AND TARGET quillon_http)
  add_executable(jobs_bench ${CMAKE_CURRENT_SOURCE_DIR}/jobs_bench.cpp)
  target_link_libraries(jobs_bench PRIVATE quillon_service quillon_http quillon_store)
endif()
