# quillon_module(NAME DEPS <public deps...> PRIVATE <private deps...>)
# One static library per folder under src/, named quillon_<NAME>, sources globbed from src/<NAME>/.
#
# The build enforces the module order (QUILLON_MODULES in the top-level CMakeLists.txt):
# - a module may link only modules listed before it (configuring fails otherwise);
# - a module's target exposes only its own headers: its include root holds nothing but a link to
#   src/<NAME>, so `#include "<NAME>/x.h"` works for the module and for whatever links it, while an
#   include of a module it does not link (a later one) fails to compile.
function(quillon_module NAME)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE" ${ARGN})
  list(FIND QUILLON_MODULES ${NAME} own_pos)
  if(own_pos EQUAL -1)
    message(FATAL_ERROR "quillon_module(${NAME}): add ${NAME} to QUILLON_MODULES in its place in the order")
  endif()
  foreach(dep IN LISTS M_DEPS M_PRIVATE)
    if(dep MATCHES "^quillon_(.+)$")
      list(FIND QUILLON_MODULES ${CMAKE_MATCH_1} dep_pos)
      if(dep_pos EQUAL -1 OR NOT dep_pos LESS own_pos)
        message(FATAL_ERROR "quillon_${NAME} may not link ${dep}: a module uses only modules before it "
                            "(${QUILLON_MODULES})")
      endif()
    endif()
  endforeach()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${NAME}/*.cpp)
  add_library(quillon_${NAME} STATIC ${srcs})
  set(root ${CMAKE_BINARY_DIR}/module_include/${NAME})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${NAME} ${root}/${NAME} SYMBOLIC)
  target_include_directories(quillon_${NAME} PUBLIC ${root})
  target_link_libraries(quillon_${NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE})
endfunction()

# quillon_test(NAME SOURCES <files...> LIBS <libs...> LABELS <labels...> [TIMEOUT <s>] [CORPUS]
#              [CORPUS_FILTER <gtest filter>])
# A GoogleTest executable whose tests are registered with CTest at test time. Tests find the
# source, build and shared test-data folders through tests/support/testdata.h.
# CORPUS: the executable holds tests that read the real-file corpus; their names contain "Corpus"
# and they carry the label `corpus` as well, so a run without the corpus can leave them out.
# CORPUS_FILTER: those tests are named by this GoogleTest filter instead (for instance a fixture
# whose every test runs on a shared sample tree: "ResearchCliTest.*"); implies CORPUS.
function(quillon_test NAME)
  cmake_parse_arguments(T "CORPUS" "TIMEOUT;CORPUS_FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_CORPUS_FILTER)
    set(T_CORPUS TRUE)
  else()
    set(T_CORPUS_FILTER "*Corpus*")
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} quillon_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # NO_PRETTY_VALUES: a parameterised case is named by its name alone ("Suite.Test/latin_1_any_byte"),
  # not followed by GoogleTest's print of the parameter (a memory dump for a plain struct), which
  # would pad every line CTest prints about it.
  # Labels are set by a script CTest runs after discovery: gtest_discover_tests hands PROPERTIES on
  # as a flat list, which would keep only the first of several labels.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_labels.cmake)
  if(T_CORPUS)
    gtest_discover_tests(${NAME}
      DISCOVERY_MODE PRE_TEST TEST_FILTER "-${T_CORPUS_FILTER}" TEST_LIST ${NAME}_TESTS NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${T_TIMEOUT})
    gtest_discover_tests(${NAME}
      DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_CORPUS_FILTER}" TEST_LIST ${NAME}_CORPUS_TESTS NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST TEST_LIST ${NAME}_TESTS NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  file(WRITE ${label_script}
       "foreach(t IN LISTS ${NAME}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
       "endforeach()\n"
       "foreach(t IN LISTS ${NAME}_CORPUS_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS};corpus\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
