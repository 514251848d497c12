// Byte-level text helpers of the PostgreSQL connection-string readers:
// percent-decoding, UTF-8 checks in the wording the readers report, and
// Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace kelm::postgres::detail {

// "%" and two hex digits become that byte; every other byte is kept.
std::string percent_decode_bytes(std::string_view raw);

// Nothing when `bytes` is valid UTF-8, else why not ("invalid utf-8 sequence
// of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3").
std::optional<std::string> utf8_error(std::string_view bytes);

// Characters and white space are read as everywhere else in the service.
using core::code_point_at;
using core::CodePoint;
using core::is_unicode_space;

}  // namespace kelm::postgres::detail
