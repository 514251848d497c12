# Script half of kelm_embed_text: writes OUT, a C++ file whose function
# FUNCTION returns the bytes of IN. The text goes into a raw string literal,
# so it must not contain the literal's closing delimiter.
file(READ "${IN}" content)
string(FIND "${content}" ")kelm_embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_text: ${IN} contains the raw-string delimiter")
endif()
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(ns "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include \"${HEADER}\"

namespace ${ns} {

namespace {
constexpr char kText[] = R\"kelm_embedded(${content})kelm_embedded\";
}  // namespace

std::string_view ${name}() { return {kText, sizeof(kText) - 1}; }

}  // namespace ${ns}
")
file(RENAME "${OUT}.tmp" "${OUT}")
