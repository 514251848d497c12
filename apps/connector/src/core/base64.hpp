// Base64 text of binary data: keys, sealed values, signatures and tokens.
// Encoders for the standard and URL-safe alphabets, a tolerant decoder for
// texts people paste, and a strict unpadded decoder for the service's own
// formats, where any deviation means corruption.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::core {

enum class Base64Alphabet : std::uint8_t {
    standard,  // A-Z a-z 0-9 + /
    url_safe,  // A-Z a-z 0-9 - _
};

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet, padded only when asked.
std::string base64url_encode(std::span<const std::uint8_t> bytes, bool padded = false);
std::string base64url_encode(std::string_view bytes, bool padded = false);

// Accepts either alphabet (one per text: a text mixing "+" or "/" with "-" or
// "_" is refused), with full padding or none. Refuses white space, misplaced
// or partial padding and non-zero trailing bits, so each byte string has
// exactly one spelling per alphabet. Failure reasons: "invalid base64
// character at offset N", "invalid base64 length", "non-zero trailing bits".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Only the given alphabet, no padding at all, zero trailing bits; same
// reasons as above ("=" counts as an invalid character).
Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text, Base64Alphabet alphabet);

}  // namespace kelm::core
