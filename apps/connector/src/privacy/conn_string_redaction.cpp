// Password masking for keyword/value connection strings.
#include "privacy/conn_string_redaction.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::privacy {

namespace {

constexpr std::string_view kKeyword = "password";

// White space as the PostgreSQL reader takes it: Unicode's, so a pasted
// no-break space separates pairs there and must here too.
std::size_t space_length(std::string_view text, std::size_t at) {
    const auto cp = core::code_point_at(text, at);
    return cp.valid && core::is_unicode_space(cp.value) ? cp.length : 0;
}

bool space_ends_at(std::string_view text, std::size_t end) {
    // A UTF-8 character is at most four bytes; find the one that ends here.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        if (space_length(text, end - length) == length) return true;
    }
    return false;
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const std::size_t length = space_length(text, i);
        if (length == 0) return i;
        i += length;
    }
    return i;
}

// The end of the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
    const bool quoted = at < text.size() && text[at] == '\'';
    std::size_t i = quoted ? at + 1 : at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            i = std::min(i + 2, text.size());
            continue;
        }
        if (quoted && c == '\'') return i + 1;
        // ASCII white space only: masking past a no-break space inside the
        // value hides more than the reader takes, never less.
        if (!quoted && core::is_ascii_space(c)) return i;
        ++i;
    }
    return text.size();
}

// The byte ranges of the `password` values of `text` read pair by pair as
// the PostgreSQL reader reads it (keyword, `=`, a quoted value or one up to
// white space, backslash escapes); none when it is no such list, which the
// reader refuses whole.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> password_values(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    std::size_t i = 0;
    while (true) {
        i = skip_spaces(text, i);
        if (i >= text.size()) return found;
        const std::size_t key_start = i;
        while (i < text.size() && space_length(text, i) == 0 && text[i] != '=') ++i;
        const std::string_view key = text.substr(key_start, i - key_start);
        i = skip_spaces(text, i);
        if (i >= text.size() || text[i] != '=') return std::nullopt;
        i = skip_spaces(text, i + 1);
        if (i >= text.size()) return std::nullopt;
        const std::size_t value_start = i;
        if (text[i] == '\'') {
            for (++i;; ++i) {
                if (i >= text.size()) return std::nullopt;
                if (text[i] == '\\') {
                    ++i;
                    continue;
                }
                if (text[i] == '\'') break;
            }
            ++i;
        } else {
            while (i < text.size() && space_length(text, i) == 0) i += text[i] == '\\' ? 2 : 1;
            i = std::min(i, text.size());
        }
        if (key == kKeyword) found.emplace_back(value_start, i);
    }
}

}  // namespace

std::string redact_conn_keywords(std::string_view text) {
    // A text the reader takes: exactly its password values.
    if (const auto values = password_values(text)) {
        if (values->empty()) return std::string(text);
        std::string out;
        std::size_t copied = 0;
        for (const auto& [start, end] : *values) {
            out.append(text.substr(copied, start - copied));
            out += "***";
            copied = end;
        }
        out.append(text.substr(copied));
        return out;
    }
    // Any other text (which the reader refuses): each `password =` and what
    // follows it, as far as it reaches.
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find(kKeyword); at != std::string_view::npos; at = text.find(kKeyword, at + 1)) {
        // A keyword starts the text, follows white space, or follows a quoted
        // value's closing quote directly, as the connection reader takes it.
        if (at > 0 && !space_ends_at(text, at) && text[at - 1] != '\'') continue;
        std::size_t i = skip_spaces(text, at + kKeyword.size());
        if (i == text.size() || text[i] != '=') continue;
        i = skip_spaces(text, i + 1);
        if (i == text.size()) continue;
        const std::size_t end = value_end(text, i);
        out.append(text.substr(copied, i - copied));
        out += "***";
        copied = end;
        at = end - 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace kelm::privacy
