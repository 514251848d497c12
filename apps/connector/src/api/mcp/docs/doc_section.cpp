/*
 * Cuts one section out of a page body by scanning it line by line with byte offsets, so the result
 * keeps the body's exact text. The scan has two phases: until a heading matches it compares texts,
 * afterwards only levels. A miss leads to a second pass that collects lines for the error value.
 */
#include "api/mcp/docs/doc_section.hpp"

#include <algorithm>
#include <optional>

#include "api/mcp/docs/doc_page.hpp"
#include "core/text.hpp"

namespace kelm::api::mcp::docs {
namespace {

// "  ## ZEBRA zpl " becomes "zebra zpl". "###" becomes empty, which every heading contains, so the
// first one matches.
std::string needle_of(std::string_view section) {
    std::string_view s = core::trim_unicode(section);
    s.remove_prefix(std::min(s.find_first_not_of('#'), s.size()));
    return core::ascii_lower(core::trim_unicode(s));
}

std::size_t heading_level(std::string_view line) {
    return std::min(line.find_first_not_of('#'), line.size());
}

}  // namespace

std::expected<std::string, std::vector<std::string>> find_doc_section(std::string_view body, std::string_view section) {
    const std::string needle = needle_of(section);
    bool in_code = false;
    std::optional<std::size_t> start;
    std::size_t level = 0;
    std::size_t end = body.size();
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t nl = body.find('\n', at);
        const std::size_t next = nl == std::string_view::npos ? body.size() : nl + 1;
        const std::string_view line = body.substr(at, next - at);
        const std::size_t offset = at;
        // Advancing before the checks keeps each `continue` below from looping on the same line.
        at = next;
        if (is_fence_line(line)) {
            in_code = !in_code;
            continue;
        }
        if (in_code || !line.starts_with('#')) continue;
        const std::size_t this_level = heading_level(line);
        if (!start) {
            const std::string text = core::ascii_lower(core::trim_unicode(line.substr(this_level)));
            if (text.find(needle) != std::string::npos) {
                start = offset;
                level = this_level;
            }
        } else if (this_level <= level) {
            // The end is the next heading's offset, so that heading is left out: after a level 2
            // match, "#Tight" (level 1) ends the section, whereas a level 3 heading stays inside.
            end = offset;
            break;
        }
    }
    if (start) return std::string(body.substr(*start, end - *start));
    std::vector<std::string> headings;
    for_each_line(body, [&](std::string_view line) {
        if (line.starts_with('#')) headings.emplace_back(line);
    });
    return std::unexpected(std::move(headings));
}

}  // namespace kelm::api::mcp::docs
