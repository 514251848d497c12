/*
 * Encodes byte by byte, not by character, so a UTF-8 character outside ASCII gives one escape per
 * byte: the bytes C3 A9 become "%C3%A9".
 */
#include "iam/oidc/form_encode.hpp"

namespace kelm::iam {

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and its shift would index
        // outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (kept) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        // Encoding before joining keeps an & or = inside a value from reading as a separator: "a"
        // with "b&c" gives "a=b%26c".
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

}  // namespace kelm::iam
