/*
 * Splits bytes into well-formed UTF-8 sequences and ill-formed parts, and encodes code points.
 * utf8_sequence_at alone judges validity; the two rewriters share one loop over it and differ in
 * what they write for an ill-formed part, while code_point_at decodes what it accepts. Both
 * functions that take an index need `i` inside the text.
 */
#include "core/utf8.hpp"

namespace kelm::core {

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, 1};
    std::size_t n = 0;
    // Bounds of the second byte only, narrowed below for E0 and F0 (overlong forms), ED
    // (surrogates) and F4 (above U+10FFFF).
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 could only lead overlong forms, so they end at {0, 0} like a continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        n = 2;
    else if (b0 == 0xE0)
        n = 3, lo = 0xA0;
    else if (b0 == 0xED)
        n = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF)
        n = 3;
    else if (b0 == 0xF0)
        n = 4, lo = 0x90;
    else if (b0 == 0xF4)
        n = 4, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
        n = 4;
    else
        return {0, 0};
    std::size_t good = 1;
    // Stops before the first bad byte: E2 82 7A gives need 3, good 2, and 7A starts the next
    // sequence.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++good;
    }
    return {n, good};
}

namespace {

// The bytes with each well-formed sequence kept and each maximal ill-formed
// part written by `write_ill_formed`.
template <class WriteIllFormed>
std::string utf8_rewritten(std::string_view bytes, const WriteIllFormed& write_ill_formed) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto [need, good] = utf8_sequence_at(bytes, i);
        if (need != 0 && good == need) {
            out.append(bytes.substr(i, need));
            i += need;
            continue;
        }
        // A byte that leads nothing has good 0; taking one byte keeps the loop moving.
        const std::size_t length = good == 0 ? 1 : good;
        write_ill_formed(out, bytes.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    // One replacement per maximal ill-formed part.
    return utf8_rewritten(bytes, [](std::string& out, std::string_view) { out += "\xEF\xBF\xBD"; });
}

std::string utf8_telling_bytes(std::string_view bytes) {
    return utf8_rewritten(bytes, [](std::string& out, std::string_view part) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (const char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            out += "\xEF\xBF\xBD";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    });
}

// Six-bit groups, highest first: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

CodePoint code_point_at(std::string_view s, std::size_t i) {
    const auto [need, good] = utf8_sequence_at(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    // Advances a single byte even where utf8_lossy replaces a longer part at once: a cut-off E2 82
    // gives value E2, length 1.
    if (need == 0 || good != need) return {b, 1, false};
    // The lead byte's payload bits, then six from each later byte: C3 A9 gives 3, then (3 << 6) |
    // 0x29 = 0xE9.
    char32_t cp = need == 1 ? b : need == 2 ? b & 0x1F : need == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < need; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, need, true};
}

// A stray byte 85 or A0 from code_point_at has the value of a space here, so `valid` must be
// checked as well.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kelm::core
