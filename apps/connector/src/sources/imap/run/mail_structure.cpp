// Counting a mail's structure from its text, without parsing it.
#include "sources/imap/run/mail_structure.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelm::pipeline::imap_source {

namespace {

std::string_view without_cr(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

bool mail_structure_within(std::string_view raw, std::size_t limit) {
    std::size_t count = 0;
    // Header blocks open at the top, after a line that may be a boundary,
    // and at the body of a part whose header names an embedded message.
    bool in_header = true;
    bool top_level = true;
    bool names_message = false;
    for (std::size_t from = 0; from < raw.size();) {
        const std::size_t newline = std::min(raw.find('\n', from), raw.size());
        const std::string_view line = without_cr(raw.substr(from, newline - from));
        from = newline + 1;
        if (line.starts_with("--")) {
            ++count;
            in_header = true;
            top_level = false;
            names_message = false;
        } else if (in_header) {
            if (is_blank(line)) {
                in_header = names_message;
                names_message = false;
            } else {
                if (line.front() != ' ' && line.front() != '\t') ++count;
                if (top_level)
                    count += static_cast<std::size_t>(std::ranges::count(line, ',')) +
                             static_cast<std::size_t>(std::ranges::count(line, '@'));
                names_message = names_message || core::ascii_lower(line).find("message/") != std::string::npos;
            }
        }
        if (count > limit) return false;
    }
    return true;
}

}  // namespace kelm::pipeline::imap_source
