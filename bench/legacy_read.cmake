# Legacy Family Tree reading benchmark: writes a Legacy-shaped Jet 4 file of N people with the test
# writer, then reads it into the normalised tree. bench/legacy_read [--people N] [--keep FILE]
if(TARGET quillon_test_support)
  add_executable(legacy_read ${CMAKE_CURRENT_LIST_DIR}/legacy_read.cpp)
  target_link_libraries(legacy_read PRIVATE quillon_trees quillon_test_support)
endif()
