/*
 * Checks a mailbox by looking at the end of the trimmed text first: a closing '>' means a display
 * name may precede the address, and without one the whole text must be a bare address. Name and
 * address then go through separate checks, which return nothing when the part is acceptable and
 * otherwise the first reason met. The text is examined byte by byte and is not rewritten.
 */
#include "config/load/mailbox.hpp"

#include "core/text.hpp"

namespace kelm::config {
namespace {

// Takes an unsigned char because a signed one would make UTF-8 bytes negative, and they would miss
// the 0x80 test.
bool is_atext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c >= 0x80) return true;  // UTF-8 in addresses and names
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    // Remembers the previous byte so that "a..b" is refused at its second dot; dots at the ends
    // are already ruled out.
    char prev = 0;
    for (char c : s) {
        if (c == '.') {
            if (prev == '.') return false;
        } else if (!is_atext(static_cast<unsigned char>(c))) {
            return false;
        }
        prev = c;
    }
    return true;
}

// A quoted string, quotes included, with backslash escapes; no control
// characters.
bool is_quoted_string(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            // The escaped byte must lie before the closing quote. In the four bytes "a\" the
            // backslash is at index 2, so i becomes 3 and 3 + 1 reaches the size: the escape would
            // swallow the closing quote.
            if (++i + 1 >= s.size()) return false;
            continue;
        }
        if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool is_domain(std::string_view d) {
    if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
        for (char c : d.substr(1, d.size() - 2)) {
            if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) return false;
        }
        // Refuses "[]", which the loop above passes without looking at a byte.
        return d.size() > 2;
    }
    return is_dot_atom(d);
}

std::optional<std::string> address_error(std::string_view addr) {
    if (addr.empty()) return "empty address";
    // Splits at the last '@', since a quoted local part may hold one itself: "a@b"@example.com
    // gives "a@b" and example.com.
    const auto at = addr.rfind('@');
    if (at == std::string_view::npos) return "missing '@' in the address";
    const std::string_view local = addr.substr(0, at);
    const std::string_view domain = addr.substr(at + 1);
    if (local.empty()) return "missing the part before '@'";
    if (!is_dot_atom(local) && !is_quoted_string(local)) return "invalid character in the part before '@'";
    if (domain.empty()) return "missing the domain after '@'";
    if (!is_domain(domain)) return "invalid domain after '@'";
    return std::nullopt;
}

std::optional<std::string> display_name_error(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '"') {
        if (!is_quoted_string(name)) return "unterminated or malformed quoted display name";
        return std::nullopt;
    }
    for (unsigned char c : name) {
        if (c == ' ' || c == '\t' || c == '.') continue;
        if (!is_atext(c)) return "invalid character in the display name (quote it)";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> mailbox_error(std::string_view text) {
    const std::string_view s = core::trim_unicode(text);
    if (s.empty()) return "empty mailbox";
    if (s.back() != '>') {
        if (s.find('<') != std::string_view::npos) return "missing '>' after the address";
        return address_error(s);
    }
    // The last '<' opens the address, which lets a quoted name contain one.
    const auto open = s.rfind('<');
    if (open == std::string_view::npos) return "'>' without '<'";
    if (auto e = display_name_error(core::trim_unicode(s.substr(0, open)))) return e;
    // The 2 stands for both brackets: "A <b@c>" has 7 bytes and open is 2, leaving 3 for "b@c".
    return address_error(s.substr(open + 1, s.size() - open - 2));
}

}  // namespace kelm::config
