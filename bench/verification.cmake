# verification_bench: every verification pass over a 300 KB review (100 citations, 50 places) with a
# warm place cache.
if(TARGET quillon_findings)
  add_executable(verification_bench ${CMAKE_CURRENT_SOURCE_DIR}/verification_bench.cpp)
  target_link_libraries(verification_bench PRIVATE quillon_findings quillon_store)
endif()
