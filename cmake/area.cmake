# kelm_shared_pch(HEADERS <headers...> DEPS <libs...> TEST_DEPS <libs...>)
#
# Builds the precompiled headers every area reuses: one for the libraries and
# one (with GoogleTest) for the test programs. One header per build instead of
# one per target keeps a clean sanitizer build from compiling and storing the
# same large .gch dozens of times. The PCH targets link the libraries every
# area links (DEPS), so they compile with the same definitions as their users;
# -Winvalid-pch reports any target whose flags drift from them.
set(KELM_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(kelm_shared_pch)
  cmake_parse_arguments(P "" "" "HEADERS;DEPS;TEST_DEPS" ${ARGN})
  set(anchor "${CMAKE_CURRENT_BINARY_DIR}/generated/pch_anchor.cpp")
  # Written only when its text changes: a new timestamp at every configure
  # (the dashboard's files re-run it) would rebuild every library behind it.
  file(CONFIGURE OUTPUT "${anchor}" CONTENT "// Anchors the shared precompiled headers; holds no code.\n")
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
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The same header in every checkout, so that a second clone's units are
    # served from the compiler cache: paths relative to the build folder
    # (pch_compile.sh) and no timestamps, which would also refuse a header
    # taken from the cache for a checkout whose files are newer.
    set(launcher "${KELM_CMAKE_DIR}/pch_compile.sh" ${CMAKE_CXX_COMPILER_LAUNCHER})
    foreach(pch IN ITEMS kelm_pch kelm_test_pch)
      if(TARGET ${pch})
        set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
        target_compile_options(${pch} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
      endif()
    endforeach()
  endif()
endfunction()

# One GoogleTest program of an area, its tests carrying `label`. Uses the
# caller's `lib` and `A_TEST_DEPS`.
macro(kelm_area_tests target label)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${KELM_WARNINGS})
  # The test files' own code carries no line tables in the sanitizer trees:
  # they were an eighth of its compile time. A report still names every
  # function, the libraries' frames keep file and line, and undefined
  # behaviour and failed assertions give theirs without debug information.
  if(KELM_SANITIZE OR KELM_TSAN)
    target_compile_options(${target} PRIVATE -g0)
  endif()
  # Tests find the checkout's files through kelm::checkout::source_dir(),
  # never through __FILE__ (the build maps it to a relative path).
  target_link_libraries(${target} PRIVATE ${lib} ${A_TEST_DEPS} kelm::test_paths kelm_test_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM kelm_test_pch)
  _kelm_unity(${target})
  kelm_gtest_suites(${target} LABELS ${label} ENVIRONMENT "KELM_TESTDATA_DIR=${KELM_TESTDATA_DIR}")
endmacro()

# Clean builds compile an area's files in batches (one translation unit per
# batch), which saves parsing the same headers and instantiating the same
# templates once per file. Files listed in an area's SEPARATE compile alone:
# they declare names that would clash with their batch neighbours'.
option(KELM_UNITY_BUILD "Compile each area's files in batches" ON)
# Sixteen files compile in about the time eight did (a unit's time is mostly
# its headers and their templates), so the larger batch takes about a quarter
# off a clean build's compiler time.
set(KELM_UNITY_BATCH_SIZE 16 CACHE STRING "Files per batch when KELM_UNITY_BUILD is on")

# The batch files are written here rather than by CMake's UNITY_BUILD, whose
# batches include each file by its absolute path: a batch's text then differs
# in every checkout, and the compiler cache, which keys its direct lookup on
# the text, ran the preprocessor over every batch of a second clone again
# (on two processors, a minute and a half of a five-minute build that was
# otherwise all cache hits). These batches name their files relative to
# themselves, so every checkout built in the same build folder reads alike.
# They are written once all of a target's sources are known (the embedded
# texts are added after the area), at the end of configuration.
function(_kelm_unity target)
  if(KELM_UNITY_BUILD)
    set_property(GLOBAL APPEND PROPERTY KELM_UNITY_TARGETS ${target})
  endif()
endfunction()

# A target's sources as absolute paths.
function(_kelm_target_sources out target)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(absolute "")
  foreach(src IN LISTS sources)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    list(APPEND absolute "${src}")
  endforeach()
  set(${out} "${absolute}" PARENT_SCOPE)
endfunction()

function(_kelm_write_unity_batches)
  get_property(targets GLOBAL PROPERTY KELM_UNITY_TARGETS)
  # Which targets compile each file, in the folders of the batched targets: a
  # file that another target of its folder also compiles stays out of the
  # batches, since the property that keeps a batched file from compiling
  # alone holds for the whole folder.
  set(directories "")
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    list(APPEND directories "${source_dir}")
  endforeach()
  list(REMOVE_DUPLICATES directories)
  foreach(directory IN LISTS directories)
    get_property(neighbours DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(neighbour IN LISTS neighbours)
      get_target_property(type ${neighbour} TYPE)
      if(type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$")
        continue()
      endif()
      _kelm_target_sources(sources ${neighbour})
      foreach(src IN LISTS sources)
        set_property(GLOBAL APPEND PROPERTY "_kelm_compiled_by:${src}" ${neighbour})
      endforeach()
    endforeach()
  endforeach()

  foreach(target IN LISTS targets)
    get_target_property(binary_dir ${target} BINARY_DIR)
    _kelm_target_sources(sources ${target})
    set(batch_dir "${binary_dir}/unity/${target}")
    set(batched "")
    foreach(src IN LISTS sources)
      get_property(compiled_by GLOBAL PROPERTY "_kelm_compiled_by:${src}")
      list(LENGTH compiled_by users)
      if(NOT src MATCHES "\\.cpp$" OR users GREATER 1)
        continue()
      endif()
      get_source_file_property(skip "${src}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT skip)
        list(APPEND batched "${src}")
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(index 0)
    set(in_batch 0)
    set(text "")
    set(batch_files "")
    foreach(src IN LISTS batched)
      file(RELATIVE_PATH relative "${batch_dir}" "${src}")
      string(APPEND text "#include \"${relative}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL KELM_UNITY_BATCH_SIZE)
        _kelm_write_unity_batch("${batch_dir}/batch_${index}.cpp" "${target}" "${text}")
        list(APPEND batch_files "${batch_dir}/batch_${index}.cpp")
        math(EXPR index "${index} + 1")
        set(in_batch 0)
        set(text "")
      endif()
    endforeach()
    if(in_batch GREATER 0)
      _kelm_write_unity_batch("${batch_dir}/batch_${index}.cpp" "${target}" "${text}")
      list(APPEND batch_files "${batch_dir}/batch_${index}.cpp")
    endif()
    # The batched files stay the target's sources (their generating commands
    # and the IDE listing keep working) but compile only through a batch.
    set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batch_files})
  endforeach()
endfunction()

# Written only when its text changes, so that a configure rebuilds nothing.
function(_kelm_write_unity_batch path target includes)
  file(CONFIGURE OUTPUT "${path}" CONTENT "// One compile batch of ${target}'s files (cmake/area.cmake).\n${includes}" @ONLY)
endfunction()

# kelm_test_support(DIR <folder>)
#
# The test servers and stand-ins that tests of every layer share (a loopback
# HTTP server, a Vault stand-in, the fuzz targets' socket peer) live in one
# folder outside the library folders, included as "<folder name>/<file>".
# Only test and fuzz programs link it; the layering check refuses an include
# of it from library code.
function(kelm_test_support)
  cmake_parse_arguments(S "" "DIR" "" ${ARGN})
  get_filename_component(dir "${S_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(root "${dir}" DIRECTORY)
  add_library(kelm_test_support INTERFACE)
  target_include_directories(kelm_test_support INTERFACE "${root}")
  # The main of every fuzz target's replay program, compiled once for all
  # of them (libs/ link it too).
  if(KELM_TESTS AND NOT KELM_FUZZ)
    add_library(kelm_fuzz_replay_main OBJECT "${dir}/fuzz_replay_main.cpp")
  endif()
  _kelm_layers_record("{\"kind\": \"test_support\", \"dir\": \"${dir}\", \"root\": \"${root}\"}")
endfunction()

# kelm_area(NAME <area> LAYER <n> DIR <folder> [DEPS <libs...>] [TEST_DEPS <libs...>]
#           [SEPARATE <files...>])
#
# One static library per area folder: every .cpp in the folder except
# *_test.cpp (unit tests, one test program per area, labelled `unit`),
# *_peer_test.cpp (tests against a live peer such as PostgreSQL, a second
# program labelled `peer`) and *_fuzz.cpp (fuzz targets, built by
# scripts/fuzz.sh in a clang tree and replayed over their seed corpora as
# ordinary tests otherwise). The library and its tests reuse the shared
# precompiled headers. Every area is recorded, with its layer (the numbered
# rows of ARCHITECTURE.md), DEPS and TEST_DEPS,
# for the layering check below.
function(kelm_area)
  cmake_parse_arguments(A "" "NAME;LAYER;DIR" "DEPS;TEST_DEPS;SEPARATE" ${ARGN})
  if(NOT A_LAYER MATCHES "^[0-9]+$")
    message(FATAL_ERROR "kelm_area(${A_NAME}): LAYER <number> is required (see ARCHITECTURE.md)")
  endif()
  get_filename_component(dir "${A_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(file IN LISTS A_SEPARATE)
    if(NOT EXISTS "${dir}/${file}")
      message(FATAL_ERROR "kelm_area(${A_NAME}): SEPARATE names ${file}, which is not in ${A_DIR}")
    endif()
    set_source_files_properties("${dir}/${file}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  _kelm_json_list(deps_json ${A_DEPS})
  _kelm_json_list(test_deps_json ${A_TEST_DEPS})
  _kelm_layers_record("{\"kind\": \"area\", \"name\": \"kelm_${A_NAME}\", \"layer\": ${A_LAYER}, \"dir\": \"${dir}\", \"root\": \"${KELM_SRC_ROOT}\", \"deps\": ${deps_json}, \"test_deps\": ${test_deps_json}}")
  set_property(GLOBAL APPEND PROPERTY KELM_AREA_TARGETS kelm_${A_NAME} kelm_${A_NAME}_tests kelm_${A_NAME}_peer_tests)
  set_property(GLOBAL APPEND PROPERTY KELM_AREA_DIRECTORIES "${CMAKE_CURRENT_SOURCE_DIR}")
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
  _kelm_unity(${lib})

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
      target_link_libraries(${stem} PRIVATE ${lib} kelm_test_support)
    elseif(KELM_TESTS)
      # Without libFuzzer the target still builds and runs over its seed
      # inputs, so it never rots between fuzzing sessions.
      add_executable(${stem}_replay "${src}")
      target_link_libraries(${stem}_replay PRIVATE ${lib} kelm_test_support kelm_fuzz_replay_main)
      # A list of seed folders gives one argument each.
      add_test(NAME ${stem}_replay COMMAND ${stem}_replay ${KELM_FUZZ_SEEDS_${stem}})
      set_tests_properties(${stem}_replay PROPERTIES LABELS fuzz-replay)
    endif()
  endforeach()
endfunction()

# The declared layering, written to kelm_layers.jsonl in the build tree at
# the end of configuration and checked by scripts/check_layers.py (the
# `layers` test): one JSON object a line for each area (library, folder, DEPS,
# TEST_DEPS), each other target of the areas' directories (its sources in the
# checkout and the libraries it links) and each header kelm_embed_text
# generates code for (it belongs to the target that gets the code).
function(_kelm_json_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(_kelm_layers_record line)
  set_property(GLOBAL APPEND PROPERTY KELM_LAYER_RECORDS "${line}")
endfunction()

function(_kelm_write_layers)
  get_property(records GLOBAL PROPERTY KELM_LAYER_RECORDS)
  get_property(area_targets GLOBAL PROPERTY KELM_AREA_TARGETS)
  get_property(directories GLOBAL PROPERTY KELM_AREA_DIRECTORIES)
  list(REMOVE_DUPLICATES directories)
  foreach(directory IN LISTS directories)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(target IN_LIST area_targets OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
        continue()
      endif()
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT links)
        set(links "")
      endif()
      set(checked "")
      foreach(src IN LISTS sources)
        get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${source_dir}")
        # Generated sources in the build tree are not checked.
        string(FIND "${src}" "${PROJECT_BINARY_DIR}/" in_build)
        string(FIND "${src}" "${PROJECT_SOURCE_DIR}/" in_source)
        if(in_build EQUAL 0 OR NOT in_source EQUAL 0)
          continue()
        endif()
        list(APPEND checked "${src}")
      endforeach()
      _kelm_json_list(sources_json ${checked})
      _kelm_json_list(links_json ${links})
      list(APPEND records "{\"kind\": \"target\", \"name\": \"${target}\", \"sources\": ${sources_json}, \"deps\": ${links_json}}")
    endforeach()
  endforeach()
  list(JOIN records "\n" text)
  file(WRITE "${PROJECT_BINARY_DIR}/kelm_layers.jsonl.tmp"
    "{\"kind\": \"project\", \"source_dir\": \"${PROJECT_SOURCE_DIR}\"}\n${text}\n")
  file(COPY_FILE "${PROJECT_BINARY_DIR}/kelm_layers.jsonl.tmp" "${PROJECT_BINARY_DIR}/kelm_layers.jsonl"
    ONLY_IF_DIFFERENT)
  file(REMOVE "${PROJECT_BINARY_DIR}/kelm_layers.jsonl.tmp")
  if(KELM_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME layers COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check_layers.py"
      "${PROJECT_BINARY_DIR}/kelm_layers.jsonl")
    add_test(NAME layers_selftest COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check_layers_test.py")
    set_tests_properties(layers layers_selftest PROPERTIES LABELS unit)
  endif()
endfunction()

get_property(kelm_layers_deferred GLOBAL PROPERTY KELM_LAYERS_DEFERRED)
if(NOT kelm_layers_deferred)
  set_property(GLOBAL PROPERTY KELM_LAYERS_DEFERRED TRUE)
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _kelm_write_unity_batches)
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _kelm_write_layers)
endif()
