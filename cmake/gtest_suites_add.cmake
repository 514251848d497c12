# Run by ctest (through TEST_INCLUDE_FILES) for each program registered by
# kelm_gtest_suites: lists the program's suites when the program is newer
# than the last list, then adds one test per suite.
if(NOT EXISTS "${KELM_SUITES_PROGRAM}")
  add_test("${KELM_SUITES_TARGET}_NOT_BUILT" "${KELM_SUITES_TARGET}_NOT_BUILT")
  return()
endif()

# The list is written again when the program, its settings (labels,
# environment: a configure) or this script changed since.
if(NOT EXISTS "${KELM_SUITES_LIST}" OR "${KELM_SUITES_PROGRAM}" IS_NEWER_THAN "${KELM_SUITES_LIST}"
   OR "${KELM_SUITES_INCLUDE}" IS_NEWER_THAN "${KELM_SUITES_LIST}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${KELM_SUITES_LIST}")
  execute_process(COMMAND "${KELM_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${KELM_SUITES_WORKDIR}" TIMEOUT 60
    RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${KELM_SUITES_PROGRAM} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
  endif()
  # Suite lines start in the first column and end in '.', before an optional
  # "# TypeParam = ..." comment; case lines are indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "${KELM_SUITES_PROGRAM} lists no test suite:\n${listing}")
  endif()
  # All cases skipped and none failed: gtest's summary then ends with the
  # skipped ones (a failure or a sanitizer report would follow them).
  set(skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
  # A suite that hangs (a child process stuck on a lock it inherited) fails
  # after ten minutes and gets its rerun, instead of holding the run until
  # CI gives up on it; the longest suites took under four minutes on a
  # loaded two-processor machine.
  set(text "")
  foreach(suite IN LISTS suites)
    set(name "${KELM_SUITES_TARGET}/${suite}")
    string(APPEND text "add_test([==[${name}]==] [==[${KELM_SUITES_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${KELM_SUITES_WORKDIR}]==]"
      " SKIP_REGULAR_EXPRESSION [==[${skipped}]==] TIMEOUT 600")
    if(KELM_SUITES_LABELS)
      string(APPEND text " LABELS [==[${KELM_SUITES_LABELS}]==]")
    endif()
    if(KELM_SUITES_ENVIRONMENT)
      string(APPEND text " ENVIRONMENT [==[${KELM_SUITES_ENVIRONMENT}]==]")
    endif()
    string(APPEND text ")\n")
  endforeach()
  file(WRITE "${KELM_SUITES_LIST}" "${text}")
endif()
include("${KELM_SUITES_LIST}")
