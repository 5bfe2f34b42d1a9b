# links_bench: 200 distinct links against a local server answering at once, then a fully cached pass.
add_executable(links_bench ${CMAKE_CURRENT_LIST_DIR}/links_bench.cpp)
target_link_libraries(links_bench PRIVATE quillon_findings PkgConfig::HTTPLIB)
