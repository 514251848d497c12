// URI references and JSON Pointers as schema references use them: RFC 3986
// resolution against a base, fragments, percent-decoding and RFC 6901
// tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::core::jsonschema {

// `ref` resolved against the absolute URI `base` (RFC 3986 section 5.2).
std::string resolve_uri(std::string_view base, std::string_view ref);

// The URI without its fragment, and the fragment (without "#"); the second
// is empty when there is none or it is empty.
std::pair<std::string, std::string> split_fragment(std::string_view uri);

// "%XX" sequences decoded; a malformed one is kept as it is.
std::string percent_decode(std::string_view text);

// One reference token escaped for a pointer ("~" as "~0", "/" as "~1").
std::string escape_pointer_token(std::string_view token);
void append_pointer_token(std::string& pointer, std::string_view token);

// The unescaped tokens of a JSON Pointer ("" has none), or nothing when
// the text is not a pointer.
std::optional<std::vector<std::string>> parse_pointer(std::string_view pointer);

}  // namespace kelm::core::jsonschema
