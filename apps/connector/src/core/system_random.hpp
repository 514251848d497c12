// Randomness straight from the operating system, for what must not be
// guessed: nonces, request ids, UUIDs and chance draws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelm::core {

// `n` bytes from the operating system's random generator.
std::string system_random_bytes(std::size_t n);

// The version 4 UUID of 16 random bytes: version and variant bits set,
// lower-case hex grouped 8-4-4-4-12.
std::string uuid_v4_string(std::array<std::uint8_t, 16> bytes);

}  // namespace kelm::core
