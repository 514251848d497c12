/*
 * Gives pinned host keys one list form, and checks and normalises fingerprint texts.
 */
#include "core/setting_forms.hpp"

#include "core/text.hpp"

namespace kelm::core {

std::vector<std::string> HostKeys::keys() const {
    if (const auto* one = std::get_if<0>(this)) return {*one};
    return std::get<1>(*this);
}

bool is_sha256_fingerprint(std::string_view text) {
    constexpr std::string_view prefix = "SHA256:";
    // Exactly 7 + 43 = 50 characters are accepted, so a padded digest already fails on length.
    if (!text.starts_with(prefix) || text.size() != prefix.size() + 43) return false;
    for (char c : text.substr(prefix.size())) {
        const bool base64 =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!base64) return false;
    }
    return true;
}

std::string normalize_fingerprint(std::string_view text) {
    // White space goes first, otherwise a trailing blank, as in "abc= ", would shield the padding
    // from the loop below.
    std::string_view t = trim_unicode(text);
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    return std::string(t);
}

}  // namespace kelm::core
