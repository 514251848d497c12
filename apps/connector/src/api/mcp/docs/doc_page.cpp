/*
 * Splits a page's markdown into title, description and body, and looks pages up by name in the
 * embedded table. Parsing first takes an optional front matter block off the top, then walks the
 * remaining lines once with a fence flag that shields code from the component filter. The returned
 * page owns its strings except the name, which still points at the caller's characters and must
 * not outlive them.
 */
#include "api/mcp/docs/doc_page.hpp"

#include <algorithm>

#include "api/mcp/docs/embedded_docs.hpp"
#include "core/text.hpp"

namespace kelm::api::mcp::docs {
namespace {

// Blanks are trimmed before quotes, so those inside the quotes survive: `" d2 "` keeps both of its
// spaces.
std::string clean_value(std::string_view raw) {
    const std::string_view v = core::trim_char(core::trim_unicode(raw), '"');
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"') continue;
        out += v[i];
    }
    return out;
}

std::string_view trim_start_ascii(std::string_view s) {
    const std::size_t at = s.find_first_not_of(" \t\r\n\f\v");
    return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

// A line that is only a component of the documentation site: `<Aside ...>`,
// `</Aside>`, `<Tabs>`. Lower-case tags are plain markdown HTML and stay.
bool is_component_line(std::string_view line) {
    const std::string_view t = core::trim_unicode(line);
    if (t.size() < 2 || t.front() != '<' || t.back() != '>') return false;
    return t[1] == '/' || (t[1] >= 'A' && t[1] <= 'Z');
}

}  // namespace

bool is_fence_line(std::string_view line) {
    return trim_start_ascii(line).starts_with("```");
}

std::span<const DocPageEntry> doc_pages() {
    return embedded_doc_pages();
}

std::optional<DocPageEntry> find_doc_page(std::string_view name) {
    const auto pages = doc_pages();
    // The binary search relies on the table's ascending order. It yields the first name not below
    // the wanted one, so equality still has to be checked.
    const auto it = std::lower_bound(pages.begin(), pages.end(), name,
                                     [](const DocPageEntry& e, std::string_view n) { return e.first < n; });
    if (it == pages.end() || it->first != name) return std::nullopt;
    return *it;
}

DocPage parse_doc_page(std::string_view name, std::string_view text) {
    DocPage page{std::string(name), {}, {}, name};
    std::string_view source = text;
    if (text.size() > 3 && text.starts_with("---\n")) {
        const std::string_view after = text.substr(4);
        if (const std::size_t close = after.find("\n---"); close != std::string_view::npos) {
            for_each_line(after.substr(0, close), [&](std::string_view line) {
                if (line.starts_with("title:"))
                    page.title = clean_value(line.substr(6));
                else if (line.starts_with("description:"))
                    page.description = clean_value(line.substr(12));
            });
            source = after.substr(close + 4);
            // The min covers a rest made only of line feeds, or empty, where the search gives
            // npos.
            source.remove_prefix(std::min(source.find_first_not_of('\n'), source.size()));
        }
    }
    bool in_code = false;
    for_each_line(source, [&](std::string_view line) {
        // A fence line flips the flag; other lines leave it as it was.
        in_code = in_code != is_fence_line(line);
        if (!in_code && is_component_line(line)) return;
        page.body.append(line);
        page.body += '\n';
    });
    return page;
}

}  // namespace kelm::api::mcp::docs
