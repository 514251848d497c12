// The part of a page's body under the first heading that contains a text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::api::mcp::docs {

// The section from the first heading (outside fences, "#" at column 1)
// whose text contains the needle (`section` trimmed, leading "#" removed,
// trimmed again, lower case) to the next heading of the same or a higher
// level. None found: every body line that starts with "#", fenced ones too.
std::expected<std::string, std::vector<std::string>> find_doc_section(std::string_view body, std::string_view section);

}  // namespace kelm::api::mcp::docs
