/*
 * Turns one mail address, bare or in the form name plus angle brackets, into a Mailbox or an error
 * that says which part is wrong. parse_mailbox peels off the display name first, screens the
 * remaining address for forbidden bytes, splits it at the last at sign, and hands the halves to
 * valid_user and valid_domain. Those two helpers rely on that order: the user part must not be
 * empty, and spaces and control bytes must already be ruled out.
 */
#include "telemetry/mailbox.hpp"

#include "core/text.hpp"

namespace kelm::telemetry {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A dot-atom of RFC 5322 atext characters; non-ASCII (internationalised)
// addresses are accepted as they are.
bool valid_user(std::string_view user) {
    // A quoted user passes without a look at its inside; the caller has already refused spaces,
    // control bytes, commas and semicolons there.
    if (user.size() >= 2 && user.front() == '"' && user.back() == '"') return true;
    if (user.front() == '.' || user.back() == '.' || user.find("..") != std::string_view::npos) return false;
    for (char c : user) {
        if (is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
        if (std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool valid_domain(std::string_view domain) {
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        for (char c : domain.substr(1, domain.size() - 2)) {
            if (!is_ascii_alnum(c) && c != '.' && c != ':') return false;
        }
        return true;
    }
    if (domain.size() > 253) return false;
    std::size_t start = 0;
    while (start <= domain.size()) {
        // With no further dot, find gives npos and the minimum turns it into the end of the text.
        // The last label then sets start to size + 1, which ends the loop, while a trailing dot
        // leaves one empty label that is refused.
        const std::size_t dot = std::min(domain.find('.', start), domain.size());
        const std::string_view label = domain.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_ascii_alnum(c) && c != '-' && static_cast<unsigned char>(c) < 0x80) return false;
        }
        start = dot + 1;
    }
    return true;
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view text) {
    text = core::trim_unicode(text);
    Mailbox mailbox;
    std::string_view address = text;
    const auto open = text.find('<');
    const auto close = text.find('>');
    if (open != std::string_view::npos || close != std::string_view::npos) {
        // Since the first closing bracket must also be the last character, a second one fails too.
        // A second opening bracket fails even inside a quoted name.
        if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
            close != text.size() - 1 || text.find('<', open + 1) != std::string_view::npos) {
            return fail("Unbalanced angle bracket");
        }
        std::string_view name = core::trim_unicode(text.substr(0, open));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        if (!name.empty()) mailbox.name = std::string(name);
        address = core::trim_unicode(text.substr(open + 1, close - open - 1));
    }
    for (char c : address) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ',' || c == ';') return fail("Invalid input");
    }
    // The last at sign splits, so a quoted user may contain one. Unquoted, a@b@c gives the user
    // a@b, which valid_user refuses.
    const auto at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return fail("Missing domain or user");
    if (!valid_user(address.substr(0, at))) return fail("Invalid email user");
    if (!valid_domain(address.substr(at + 1))) return fail("Invalid email domain");
    mailbox.address = std::string(address);
    return mailbox;
}

}  // namespace kelm::telemetry
