// Reading bytes that should be UTF-8 but may not be (paths, decoded URL and
// query parts): invalid input is replaced, never refused; and writing a code
// point as UTF-8.
//
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::core {

// The bytes as UTF-8, each maximal ill-formed part replaced by one U+FFFD
// (the replacement rule of the Unicode standard and of WHATWG decoders).
std::string utf8_lossy(std::string_view bytes);

// The bytes as UTF-8 that still tell them apart: each byte of an ill-formed
// part is written as U+FFFD and its value in two hex digits. Well-formed
// text is unchanged.
std::string utf8_telling_bytes(std::string_view bytes);

// The sequence that starts at `s[i]`: how many bytes its lead byte asks for
// (0 for a byte that leads none) and how many of them are well formed; the
// sequence is valid when the two are equal.
struct Utf8Sequence {
    std::size_t need;
    std::size_t good;
};
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

// The character at byte `i`: its code point and length. A byte that does
// not start a valid sequence is a character of its own, never white space.
struct CodePoint {
    char32_t value;
    std::size_t length;
    bool valid;
};
CodePoint code_point_at(std::string_view s, std::size_t i);

// Unicode White_Space.
bool is_unicode_space(char32_t c);

// Appends code point `cp` (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kelm::core
