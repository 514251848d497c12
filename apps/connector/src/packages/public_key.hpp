// Public keys of trusted package publishers: a raw Ed25519 key in standard,
// padded base64. Messages are short so that callers put their own prefix.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace kelm::packages {

using PublisherKey = std::array<std::uint8_t, 32>;

// The 32 key bytes of the trimmed text, or "is not base64" /
// "must be a raw 32-byte Ed25519 key (got {n} bytes)".
Result<PublisherKey> parse_public_key(std::string_view text);

}  // namespace kelm::packages
