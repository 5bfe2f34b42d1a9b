# notebook_bench: the research notebook of a user with 10,000 open tasks over 500 runs.
if(TARGET quillon_service AND TARGET quillon_http)
  add_executable(notebook_bench ${CMAKE_CURRENT_SOURCE_DIR}/notebook_bench.cpp)
  target_link_libraries(notebook_bench PRIVATE quillon_service quillon_http quillon_store)
endif()
