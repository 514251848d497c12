// Small text helpers the whole service shares: trimming by Unicode white
// space, blank tests, ASCII case folding and UTF-8 validation. Texts are
// UTF-8 byte strings throughout.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kelm::core {

// Hashes texts so that maps keyed by std::string are probed with a
// string_view, without building a key.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// `s` without the Unicode White_Space characters at either end (tab through
// carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode(std::string_view s);

// `s` without every `c` at either end (as many as there are); a UTF-8
// character is compared whole, so only `c` itself is ever removed.
std::string_view trim_char(std::string_view s, char c);

// Each CR and each LF becomes one space (CR LF: two); nothing else changes.
std::string to_single_line(std::string_view text);

// Empty after trimming Unicode white space ("" and "  \t" are blank).
bool is_blank(std::string_view s);

// Space, tab, LF, VT, FF or CR.
inline bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// ASCII letters lowered; every other byte, non-ASCII included, unchanged.
std::string ascii_lower(std::string_view s);

// ASCII letters raised; every other byte unchanged.
std::string ascii_upper(std::string_view s);

// Equal when ASCII letters are compared without regard to case.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The code of the first control character of a UTF-8 text: C0, DEL, or C1
// (U+0080..U+009F, the pairs C2 80..C2 9F); nothing when there is none. The
// continuation bytes of other characters (Ü is C3 9C) are no controls.
std::optional<unsigned> first_control_code(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The first `max_chars` characters (Unicode scalar values) of `text`,
// followed by "\u2026" when the text is longer; a shorter text unchanged.
std::string first_chars_or_ellipsis(std::string_view text, std::size_t max_chars);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Every "%XX" with two hex digits replaced by its byte; a '%' without two
// digits after it stays as it is. With `plus_as_space`, '+' becomes ' '
// (form and query encoding). The result is bytes, not checked as UTF-8.
std::string percent_decode(std::string_view raw, bool plus_as_space = false);

// Every byte other than A-Z, a-z, 0-9, '-', '.', '_' and '~' as "%" and two
// upper-case hex digits (a multi-byte character byte by byte): safe inside
// any URL component.
std::string percent_encode(std::string_view text);

}  // namespace kelm::core
