# kelm_shared_pch(HEADERS <headers...> DEPS <libs...> TEST_DEPS <libs...>)
#
# Builds the precompiled headers every area reuses: one for the libraries and
# one (with GoogleTest) for the test programs. One header per build instead of
# one per target keeps a clean sanitizer build from compiling and storing the
# same large .gch dozens of times. The PCH targets link the libraries every
# area links (DEPS), so they compile with the same definitions as their users;
# -Winvalid-pch reports any target whose flags drift from them.
function(kelm_shared_pch)
  cmake_parse_arguments(P "" "" "HEADERS;DEPS;TEST_DEPS" ${ARGN})
  set(anchor "${CMAKE_CURRENT_BINARY_DIR}/generated/pch_anchor.cpp")
  file(WRITE "${anchor}" "// Anchors the shared precompiled headers; holds no code.\n")
  add_library(kelm_pch OBJECT "${anchor}")
  target_compile_options(kelm_pch PRIVATE ${KELM_WARNINGS})
  target_link_libraries(kelm_pch PRIVATE ${P_DEPS})
  target_precompile_headers(kelm_pch PRIVATE ${P_HEADERS})
  if(KELM_TESTS AND NOT KELM_FUZZ)
    add_library(kelm_test_pch OBJECT "${anchor}")
    target_compile_options(kelm_test_pch PRIVATE ${KELM_WARNINGS})
    target_link_libraries(kelm_test_pch PRIVATE ${P_DEPS} ${P_TEST_DEPS})
    target_precompile_headers(kelm_test_pch PRIVATE ${P_HEADERS} <gtest/gtest.h>)
  endif()
endfunction()

# One GoogleTest program of an area, its tests carrying `label`. Uses the
# caller's `lib` and `A_TEST_DEPS`.
macro(kelm_area_tests target label)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${KELM_WARNINGS})
  target_link_libraries(${target} PRIVATE ${lib} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the checkout's files through KELM_SOURCE_DIR, never through
  # __FILE__ (a compiler cache may rewrite it into a relative path).
  target_compile_definitions(${target} PRIVATE
    KELM_TESTDATA_DIR="${KELM_TESTDATA_DIR}" KELM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_precompile_headers(${target} REUSE_FROM kelm_test_pch)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} ENVIRONMENT "KELM_TESTDATA_DIR=${KELM_TESTDATA_DIR}")
endmacro()

# kelm_area(NAME <area> DIR <folder> [DEPS <libs...>] [TEST_DEPS <libs...>])
#
# One static library per area folder: every .cpp in the folder except
# *_test.cpp (unit tests, one test program per area, labelled `unit`),
# *_peer_test.cpp (tests against a live peer such as PostgreSQL, a second
# program labelled `peer`) and *_fuzz.cpp (fuzz targets, built by
# scripts/fuzz.sh in a clang tree and replayed over their seed corpora as
# ordinary tests otherwise). The library and its tests reuse the shared
# precompiled headers.
function(kelm_area)
  cmake_parse_arguments(A "" "NAME;DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${A_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  set(peer_test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_peer_test\\.cpp$")
      list(APPEND peer_test_sources "${src}")
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(lib kelm_${A_NAME})
  if(NOT lib_sources)
    # An area whose folder holds no code yet.
    return()
  endif()
  add_library(${lib} STATIC ${lib_sources})
  target_include_directories(${lib} PUBLIC "${KELM_SRC_ROOT}")
  target_compile_options(${lib} PRIVATE ${KELM_WARNINGS})
  # Areas that hold no code yet have no target; skip them as dependencies.
  set(deps "")
  foreach(dep IN LISTS A_DEPS)
    if(TARGET ${dep} OR NOT dep MATCHES "^kelm_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${lib} PUBLIC ${deps})
  target_precompile_headers(${lib} REUSE_FROM kelm_pch)

  if(KELM_TESTS AND NOT KELM_FUZZ)
    if(test_sources)
      kelm_area_tests(${lib}_tests unit ${test_sources})
    endif()
    if(peer_test_sources)
      kelm_area_tests(${lib}_peer_tests peer ${peer_test_sources})
    endif()
  endif()

  foreach(src IN LISTS fuzz_sources)
    get_filename_component(stem "${src}" NAME_WE)
    if(KELM_FUZZ)
      add_executable(${stem} "${src}")
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${lib})
    elseif(KELM_TESTS)
      # Without libFuzzer the target still builds and runs over its seed
      # inputs, so it never rots between fuzzing sessions.
      add_executable(${stem}_replay "${src}" "${KELM_SRC_ROOT}/../test_support/fuzz_replay_main.cpp")
      target_link_libraries(${stem}_replay PRIVATE ${lib})
      add_test(NAME ${stem}_replay COMMAND ${stem}_replay "${KELM_FUZZ_SEEDS_${stem}}")
      set_tests_properties(${stem}_replay PROPERTIES LABELS fuzz-replay)
    endif()
  endforeach()
endfunction()
