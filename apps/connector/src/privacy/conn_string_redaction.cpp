// Password masking for keyword/value connection strings.
#include "privacy/conn_string_redaction.hpp"

namespace kelm::privacy {

namespace {

constexpr std::string_view kKeyword = "password";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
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
        if (!quoted && is_space(c)) return i;
        ++i;
    }
    return text.size();
}

}  // namespace

std::string redact_conn_keywords(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find(kKeyword); at != std::string_view::npos; at = text.find(kKeyword, at + 1)) {
        if (at > 0 && !is_space(text[at - 1])) continue;
        std::size_t i = at + kKeyword.size();
        while (i < text.size() && is_space(text[i])) ++i;
        if (i == text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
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
