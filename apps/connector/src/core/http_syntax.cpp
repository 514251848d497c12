// HTTP header name and value syntax.
#include "core/http_syntax.hpp"

namespace kelm::core {

namespace {

// Written as plain ASCII ranges, so the answer does not change with the locale as `isalnum` could.
// Bytes from 0x80 up match nothing and are refused.
bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        // Where `char` is signed, a byte such as 0xC3 would be negative without this cast, fall
        // below 0x20 and be refused as a control.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace kelm::core
