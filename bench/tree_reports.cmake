# Tree report benchmark: the health check, the statistics and the research targets on a large tree
# database (made from a GEDCOM by scripts/make-large-gedcom.py). bench/tree_reports FILE [--runs N]
add_executable(tree_reports ${CMAKE_CURRENT_LIST_DIR}/tree_reports.cpp)
target_link_libraries(tree_reports PRIVATE quillon_trees)
