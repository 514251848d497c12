// Digests and byte comparisons for the service's hashes, fingerprints and
// secret checks. SHA-256 comes from OpenSSL; nothing of OpenSSL shows here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelm::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// HMAC-SHA-256 (RFC 2104); a key longer than the 64-byte block is hashed
// first, as the standard says.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hex of the SHA-256 digest (64 characters).
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of the bytes, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Compares two byte strings in time that depends only on the longer length,
// for tokens, signatures and other secrets. Texts of different lengths differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kelm::core
