# GEDCOM loading benchmark (a program, not a test): bench/gedcom_load FILE
add_executable(gedcom_load ${CMAKE_CURRENT_LIST_DIR}/gedcom_load.cpp)
target_link_libraries(gedcom_load PRIVATE quillon_gedcom)
