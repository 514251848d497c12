// Byte-level text helpers of the PostgreSQL connection-string readers:
// percent-decoding, UTF-8 checks in the wording the readers report, and
// Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::postgres::detail {

// "%" and two hex digits become that byte; every other byte is kept.
std::string percent_decode_bytes(std::string_view raw);

// Nothing when `bytes` is valid UTF-8, else why not ("invalid utf-8 sequence
// of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3").
std::optional<std::string> utf8_error(std::string_view bytes);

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

}  // namespace kelm::postgres::detail
