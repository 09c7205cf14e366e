include(GoogleTest)

# Discovery hands the discovered tests only the first of several labels;
# a file that ctest reads after theirs gives them all.
function(tarsin_label_discovered_tests name labels)
  list(LENGTH labels count)
  if(count GREATER 1)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${file} "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()

# tarsin_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One executable per behaviour area in build/tests; each gtest case becomes
# its own ctest test so ctest -j spreads them.
function(tarsin_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARSIN_TEST_DIR})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${TARSIN_TEST_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  tarsin_label_discovered_tests(${name} "${T_LABELS}")
endfunction()

# tarsin_add_benchmark(<name> SOURCES ... [LIBS ...])
function(tarsin_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tarsin_add_netns_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# As tarsin_add_test, but every test runs through scripts/netns-run.sh in a
# private network namespace with only loopback up (multicast stays inside).
# Tests that need it check TARSIN_NETNS and skip with TARSIN_NETNS_SKIP.
set(TARSIN_NETNS_RUN ${CMAKE_SOURCE_DIR}/scripts/netns-run.sh)
function(tarsin_add_netns_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${TARSIN_TEST_DIR}
    CROSSCOMPILING_EMULATOR ${TARSIN_NETNS_RUN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${TARSIN_TEST_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  tarsin_label_discovered_tests(${name} "${T_LABELS}")
endfunction()
