// Base64 as signatures and signing keys are written: the standard alphabet
// with its "=" padding, nothing else, so each byte string has one spelling.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::core {

// Refuses the URL-safe alphabet, missing padding, inner white space and
// non-zero unused bits. The text is not trimmed here.
Result<std::vector<std::uint8_t>> decode_strict_base64(std::string_view text);

}  // namespace kelm::core
