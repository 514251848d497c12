// The manual: its page table and the reader that splits a page into its
// front matter's title and description and a body without the
// documentation site's component lines.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelm::api::mcp::docs {

struct DocPage {
    std::string title;
    std::string description;
    std::string body;
    std::string_view name;  // the caller's, not owned
};

using DocPageEntry = std::pair<std::string_view, std::string_view>;

// Every page, (name, text), in ascending byte order of name.
std::span<const DocPageEntry> doc_pages();

// The page of exactly this name (case counts, no extension).
std::optional<DocPageEntry> find_doc_page(std::string_view name);

// Never fails: a page without front matter keeps its name as title.
DocPage parse_doc_page(std::string_view name, std::string_view text);

// After its leading white space, the line starts with three backticks.
bool is_fence_line(std::string_view line);

// The public site's address of the manual: an https origin and "/docs/".
inline constexpr std::string_view kDocsBaseUrl = "https://kelm-loom.example/docs/";

// `text` cut into lines, each without its line feed (and a carriage return
// before it); no empty line after a final line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
}

}  // namespace kelm::api::mcp::docs
