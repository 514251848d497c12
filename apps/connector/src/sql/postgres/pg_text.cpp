// Byte-level text helpers of the PostgreSQL connection-string readers.
#include "sql/postgres/pg_text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::postgres::detail {

namespace {

// How many bytes at `i` belong to a well-formed UTF-8 sequence (its full
// length when complete) and whether it is complete.
struct SequenceScan {
    std::size_t matched;  // bytes that fit, lead byte included; 0 for a bad lead
    std::size_t wanted;   // length the lead byte announces
};

SequenceScan scan_sequence(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, 1};
    std::size_t want = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        want = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        want = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        want = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {0, 1};
    }
    std::size_t k = 1;
    while (k < want && i + k < s.size()) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        ++k;
    }
    return {k, want};
}

}  // namespace

std::string percent_decode_bytes(std::string_view raw) {
    return core::percent_decode(raw);
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const SequenceScan scan = scan_sequence(bytes, i);
        if (scan.matched == scan.wanted) {
            i += scan.matched;
            continue;
        }
        if (scan.matched > 0 && i + scan.matched == bytes.size()) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        }
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", scan.matched == 0 ? 1 : scan.matched, i);
    }
    return std::nullopt;
}

CodePoint code_point_at(std::string_view s, std::size_t i) {
    const SequenceScan scan = scan_sequence(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    if (scan.matched != scan.wanted || scan.matched == 0) return {b, 1, false};
    char32_t cp = 0;
    switch (scan.wanted) {
        case 1: cp = b; break;
        case 2: cp = b & 0x1F; break;
        case 3: cp = b & 0x0F; break;
        default: cp = b & 0x07; break;
    }
    for (std::size_t k = 1; k < scan.wanted; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, scan.wanted, true};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kelm::postgres::detail
