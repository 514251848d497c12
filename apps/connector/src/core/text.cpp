// Unicode white-space trimming, ASCII case folding and UTF-8 validation.
#include "core/text.hpp"

#include <algorithm>

#include "core/char_cut.hpp"

namespace kelm::core {

namespace {

// The cast makes bytes from 0x80 up compare as positive numbers; where plain char is signed, a
// test such as `b0 == 0xC2` could otherwise never hold. Callers keep `i` below `s.size()`.
unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// Three-byte encodings of the white-space characters above U+07FF.
bool is_wide_space(unsigned char b0, unsigned char b1, unsigned char b2) {
    if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80) {
        return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;  // U+2000-200A, 2028, 2029, 202F
    }
    if (b0 == 0xE2) return b1 == 0x81 && b2 == 0x9F;  // U+205F
    return b0 == 0xE3 && b1 == 0x80 && b2 == 0x80;    // U+3000
}

// Length of the white-space character starting at `i`, or 0.
std::size_t space_len_at(std::string_view s, std::size_t i) {
    // `i` must lie inside `s`, so `left` is at least 1. It guards the reads of the second and
    // third byte: a sequence cut short by the end of the text counts as no space.
    const std::size_t left = s.size() - i;
    const unsigned char b0 = byte_at(s, i);
    if (is_ascii_space(b0)) return 1;
    if (b0 == 0xC2 && left >= 2) {
        const unsigned char b1 = byte_at(s, i + 1);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
    }
    if (left >= 3 && is_wide_space(b0, byte_at(s, i + 1), byte_at(s, i + 2))) return 3;
    return 0;
}

// Length of the white-space character ending at `end` (exclusive), or 0.
std::size_t space_len_before(std::string_view s, std::size_t end) {
    // Tries the three possible lengths backwards. The text is cut at `end` so that no later byte
    // takes part, and the exact length is demanded so that a shorter space further back does not
    // count: in " x" the test at offset 0 finds length 1, not 2, and the result is 0.
    if (end >= 1 && is_ascii_space(byte_at(s, end - 1))) return 1;
    if (end >= 2 && space_len_at(s.substr(0, end), end - 2) == 2) return 2;
    if (end >= 3 && space_len_at(s.substr(0, end), end - 3) == 3) return 3;
    return 0;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    // When the text is all white space, `begin` reaches the end, the second loop does not run and
    // the result is empty.
    while (begin < s.size()) {
        const std::size_t n = space_len_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = space_len_before(s, end);
        // A match may not reach back past `begin`; otherwise `end - begin` below would wrap
        // around.
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) {
    return trim_unicode(s).empty();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Folding ASCII case never changes a length, so texts of different sizes cannot be equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    // Besides the short cut, this return makes sure that a byte exists at `max_bytes`, which the
    // loop below reads first. With "ab" plus the euro sign (E2 82 AC) and a limit of 3, byte 3 is
    // 82, so `end` steps back to 2 and "ab" remains.
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // A continuation byte (10xxxxxx) at the cut belongs to the character
    // that starts before it.
    while (end > 0 && (byte_at(text, end) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string first_chars_or_ellipsis(std::string_view text, std::size_t max_chars) {
    const auto kept = truncate_chars(text, max_chars);
    // Equal byte sizes mean that nothing was cut. The ellipsis comes on top of the limit: "abcd"
    // with 3 gives four characters.
    return kept.size() == text.size() ? std::string(text) : std::string(kept) + "\u2026";
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b0 = byte_at(s, i);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Bounds of the second byte exclude overlong forms, surrogates and
        // values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        // 0x80 to 0xC1 match no branch and fail: continuation bytes cannot lead, and C0 and C1
        // could only start overlong forms.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the
            // surrogate U+D800; the narrowed bounds reject both.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must come before the reads below. `i` is less than the size here, so the subtraction
        // cannot wrap.
        if (s.size() - i < len) return false;
        const unsigned char b1 = byte_at(s, i + 1);
        if (b1 < lo || b1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const unsigned char b = byte_at(s, i + k);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view raw, bool plus_as_space) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Both digits must exist, so "%4" is copied as it is. A '%' that does not decode uses up
        // only itself, which lets "%%41" become "%A".
        if (c == '%' && i + 2 < raw.size()) {
            const int hi = hex_digit_value(raw[i + 1]);
            const int lo = hex_digit_value(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                // With the loop's own step this passes the whole triplet. A decoded byte is not
                // looked at again: "%2541" gives "%41", and "%2B" stays '+' even with
                // `plus_as_space`.
                i += 2;
                continue;
            }
        }
        bytes += (plus_as_space && c == '+') ? ' ' : c;
    }
    return bytes;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The ranges are spelled out so that the result does not depend on the locale, as
        // `isalnum` would.
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            // High half first, so 0xC3 becomes "%C3". The index needs the unsigned `byte`; a
            // negative char would shift to a negative index.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string to_single_line(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch == '\r' || ch == '\n') ch = ' ';
    return out;
}

std::optional<unsigned> first_control_code(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return b;
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            // After the lead byte C2 the second byte equals the code point itself (C2 85 is
            // U+0085), so it is returned without decoding.
            if (next >= 0x80 && next <= 0x9F) return next;
        }
    }
    return std::nullopt;
}

}  // namespace kelm::core
