# parlix_add_test_program(<name> LABELS <label>... SOURCES <file>... LIBS <target>...)
#
# One GoogleTest program per library. Every test case becomes its own CTest test, so
# `ctest -j` runs them in parallel and process-wide state (loggers, signal handlers)
# never leaks from one case into the next.
if(PARLIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(parlix_add_test_program name)
  if(NOT PARLIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} parlix_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
