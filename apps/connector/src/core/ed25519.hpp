// Pure Ed25519 (no pre-hash, no context) over byte strings: the signatures
// of package files and promotion bundles. Keys are held as raw bytes;
// OpenSSL stays in the .cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::core {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct KeyPair {
    Ed25519Seed seed{};
    Ed25519PublicKey public_key{};
};

// A new pair from the system's secure random source.
Result<KeyPair> generate_key_pair();
// The pair the 32-byte private key (seed) yields.
Result<KeyPair> key_pair_from_seed(const Ed25519Seed& seed);

Result<Ed25519Signature> ed25519_sign(const KeyPair& key, std::string_view message);
// False for any signature that is not 64 bytes.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace kelm::core
