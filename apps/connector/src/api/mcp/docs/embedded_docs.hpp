// The manual's pages and the help catalogue, compiled in from docs/ of the
// repository at build time.
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace kelm::api::mcp::docs {

// (page name, markdown text), in ascending byte order of name.
std::span<const std::pair<std::string_view, std::string_view>> embedded_doc_pages();

// The text of docs/registry.json.
std::string_view embedded_help_registry();

}  // namespace kelm::api::mcp::docs
