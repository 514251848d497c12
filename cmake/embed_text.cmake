# kelm_embed_text(TARGET <target> FILE <text file> FUNCTION <name> HEADER <header>)
#
# Compiles a text file into <target> as the function
# `std::string_view kelm::<ns>::<name>()` declared in <header> (the function's
# namespace is part of FUNCTION, e.g. "kelm::postgres::embedded_public_roots").
# The file is read at build time, so a changed file is picked up by the next
# build.
set(KELM_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text_run.cmake")

function(kelm_embed_text)
  cmake_parse_arguments(A "" "TARGET;FILE;FUNCTION;HEADER" "" ${ARGN})
  if(NOT EXISTS "${A_FILE}")
    message(FATAL_ERROR "kelm_embed_text: ${A_FILE} is missing (install the package that provides it)")
  endif()
  string(REPLACE "::" "_" stem "${A_FUNCTION}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${A_FILE}" "-DOUT=${out}" "-DFUNCTION=${A_FUNCTION}" "-DHEADER=${A_HEADER}"
            -P "${KELM_EMBED_TEXT_SCRIPT}"
    DEPENDS "${A_FILE}" "${KELM_EMBED_TEXT_SCRIPT}"
    COMMENT "Embedding ${A_FILE}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE "${out}")
  set_source_files_properties("${out}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  # Whoever includes the header uses code of this target.
  _kelm_layers_record("{\"kind\": \"generated\", \"header\": \"${A_HEADER}\", \"target\": \"${A_TARGET}\"}")
endfunction()

# kelm_embed_text_table(TARGET <target> FUNCTION <name> HEADER <header> FILES <file>...)
#
# Compiles several text files into <target> as one table, the function
# `std::span<const std::pair<std::string_view, std::string_view>> <name>()`
# declared in <header>: one (file name without its extension, text) pair per
# file, in ascending byte order of that name.
set(KELM_EMBED_TABLE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text_table_run.cmake")

function(kelm_embed_text_table)
  cmake_parse_arguments(A "" "TARGET;FUNCTION;HEADER" "FILES" ${ARGN})
  if(NOT A_FILES)
    message(FATAL_ERROR "kelm_embed_text_table: no FILES for ${A_FUNCTION}")
  endif()
  list(SORT A_FILES)
  string(REPLACE "::" "_" stem "${A_FUNCTION}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
  string(REPLACE ";" "|" files_arg "${A_FILES}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DFILES=${files_arg}" "-DOUT=${out}" "-DFUNCTION=${A_FUNCTION}" "-DHEADER=${A_HEADER}"
            -P "${KELM_EMBED_TABLE_SCRIPT}"
    DEPENDS ${A_FILES} "${KELM_EMBED_TABLE_SCRIPT}"
    COMMENT "Embedding ${A_FUNCTION}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE "${out}")
  set_source_files_properties("${out}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  _kelm_layers_record("{\"kind\": \"generated\", \"header\": \"${A_HEADER}\", \"target\": \"${A_TARGET}\"}")
endfunction()
