#include "core/mailbox.hpp"

#include "core/text.hpp"

namespace kelm::core {
namespace {

bool mailbox_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool mailbox_atext(unsigned char c) {
    if (c >= 0x80 || mailbox_alnum(static_cast<char>(c))) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool mailbox_user_ok(std::string_view user) {
    if (user.size() >= 2 && user.front() == '"' && user.back() == '"') {
        for (std::size_t i = 1; i + 1 < user.size(); ++i) {
            if (user[i] == '\\') {
                if (++i + 1 >= user.size()) return false;
            } else if (user[i] == '"') {
                return false;
            }
        }
        return true;
    }
    if (user.front() == '.' || user.back() == '.') return false;
    char previous = 0;
    for (const char c : user) {
        if (c == '.' ? previous == '.' : !mailbox_atext(static_cast<unsigned char>(c))) return false;
        previous = c;
    }
    return true;
}

bool mailbox_domain_ok(std::string_view domain) {
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        for (const char c : domain.substr(1, domain.size() - 2))
            if (!(mailbox_alnum(c) || c == '.' || c == ':')) return false;
        return domain.size() > 2;
    }
    std::size_t start = 0;
    for (;;) {
        const auto dot = domain.find('.', start);
        const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!(mailbox_alnum(c) || c == '-' || static_cast<unsigned char>(c) >= 0x80)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view raw) {
    const std::string_view text = trim_unicode(raw);
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("Invalid input");
    Mailbox out;
    std::string_view address = text;
    const auto lt = text.find('<');
    const auto gt = text.find('>');
    if (lt == std::string_view::npos) {
        if (gt != std::string_view::npos) return fail("Unbalanced angle bracket");
    } else {
        if (gt != text.size() - 1 || text.find('<', lt + 1) != std::string_view::npos) {
            return fail("Unbalanced angle bracket");
        }
        std::string_view name = trim_unicode(text.substr(0, lt));
        std::string unquoted(name);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            // A quoted name's backslash escapes stand for the character after them.
            unquoted.clear();
            for (std::size_t i = 1; i + 1 < name.size(); ++i) {
                if (name[i] == '\\' && i + 2 < name.size()) ++i;
                unquoted += name[i];
            }
        }
        if (!unquoted.empty()) out.name = std::move(unquoted);
        address = trim_unicode(text.substr(lt + 1, gt - lt - 1));
    }
    const auto at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return fail("Missing domain or user");
    if (!mailbox_user_ok(address.substr(0, at))) return fail("Invalid email user");
    if (!mailbox_domain_ok(address.substr(at + 1))) return fail("Invalid email domain");
    out.address = std::string(address);
    return out;
}

}  // namespace kelm::core
