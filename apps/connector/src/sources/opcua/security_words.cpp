#include "sources/opcua/security_words.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace kelm::sources::opcua {
namespace {

constexpr std::array<std::pair<SecurityPolicy, std::string_view>, 6> kPolicies = {{
    {SecurityPolicy::none, "none"},
    {SecurityPolicy::basic128rsa15, "basic128rsa15"},
    {SecurityPolicy::basic256, "basic256"},
    {SecurityPolicy::basic256sha256, "basic256sha256"},
    {SecurityPolicy::aes128sha256rsaoaep, "aes128sha256rsaoaep"},
    {SecurityPolicy::aes256sha256rsapss, "aes256sha256rsapss"},
}};

constexpr std::array<std::pair<SecurityMode, std::string_view>, 3> kModes = {{
    {SecurityMode::none, "none"},
    {SecurityMode::sign, "sign"},
    {SecurityMode::sign_and_encrypt, "signandencrypt"},
}};

// Length of the UTF-8 character at the front of `s`; a malformed sequence
// counts as one byte so that such text is kept byte by byte and a "-" after
// a stray lead byte is still seen.
std::size_t character_length(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    std::size_t n = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4;
    if (n > s.size()) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

std::string normalize_security_word(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = character_length(text.substr(i));
        const std::string_view one = text.substr(i, n);
        i += n;
        if (one == "-" || one == "_") continue;
        // The core's trimming knows the Unicode blanks; a character that
        // trims to nothing is one of them.
        if (core::trim_unicode(one).empty()) continue;
        if (n == 1 && c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            out.append(one);
    }
    return out;
}

std::optional<SecurityPolicy> parse_security_policy(std::string_view text) {
    const std::string word = normalize_security_word(text);
    for (const auto& [policy, spelling] : kPolicies)
        if (word == spelling) return policy;
    return std::nullopt;
}

std::optional<SecurityMode> parse_security_mode(std::string_view text) {
    const std::string word = normalize_security_word(text);
    for (const auto& [mode, spelling] : kModes)
        if (word == spelling) return mode;
    return std::nullopt;
}

std::string_view security_policy_word(SecurityPolicy policy) {
    for (const auto& [p, spelling] : kPolicies)
        if (p == policy) return spelling;
    return {};
}

std::string_view security_mode_word(SecurityMode mode) {
    for (const auto& [m, spelling] : kModes)
        if (m == mode) return spelling;
    return {};
}

}  // namespace kelm::sources::opcua
