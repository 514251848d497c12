// Public keys of trusted promotion sources: raw Ed25519 keys written in
// base64, standard or URL-safe, padded or not.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace kelm::release {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The 32 key bytes of the trimmed text, or "not valid base64" /
// "expected 32 bytes, got {n}".
Result<Ed25519PublicKey> decode_public_key(std::string_view text);

}  // namespace kelm::release
