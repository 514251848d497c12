# kelm_gtest_suites(<target> [LABELS <labels...>] [ENVIRONMENT <NAME=value...>])
#
# Registers one ctest test per GoogleTest suite of a test program, named
# `<target>/<Suite>` and run as `<target> --gtest_filter=<Suite>.*`. A ctest
# test is a process: one per case paid the sanitizer runtime's start and leak
# scan (up to a quarter of a second for these programs), a fifth of the
# suite's time, and every SetUpTestSuite (a PostgreSQL server) once per case. The suites are listed when ctest runs, from the built
# program, so a new case needs no configure.
#
# A suite counts as skipped only when each of its cases skipped and none
# failed; a suite with some cases skipped and the rest passed counts as
# passed, with the skipped ones named in its output. With
# -DKELM_TESTS_PER_SUITE=OFF each case is its own test again.
option(KELM_TESTS_PER_SUITE "One ctest test per GoogleTest suite instead of per case" ON)

function(kelm_gtest_suites target)
  cmake_parse_arguments(G "" "" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT KELM_TESTS_PER_SUITE)
    set(properties LABELS ${G_LABELS})
    if(G_ENVIRONMENT)
      list(APPEND properties ENVIRONMENT ${G_ENVIRONMENT})
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
    return()
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  string(REPLACE ";" "\\;" labels "${G_LABELS}")
  string(REPLACE ";" "\\;" environment "${G_ENVIRONMENT}")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(KELM_SUITES_PROGRAM \"$<TARGET_FILE:${target}>\")
set(KELM_SUITES_TARGET \"${target}\")
set(KELM_SUITES_LIST \"${list_file}\")
set(KELM_SUITES_INCLUDE \"${include_file}\")
set(KELM_SUITES_WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(KELM_SUITES_LABELS \"${labels}\")
set(KELM_SUITES_ENVIRONMENT \"${environment}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_suites_add.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
