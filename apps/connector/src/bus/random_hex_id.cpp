#include "bus/random_hex_id.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "core/siphash.hpp"

namespace kelm::bus {

std::string random_hex_id() {
    // A fresh key per call from the system random source, so two calls in the
    // same nanosecond still differ.
    std::random_device random;
    const auto word = [&random] { return (std::uint64_t{random()} << 32U) | random(); };
    core::SipHasher13 hasher(word(), word());

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // The time as an unsigned 128-bit little-endian count; the nanosecond
    // clock fills only the low 64 bits.
    const auto time = static_cast<std::uint64_t>(nanos);
    std::uint8_t bytes[20] = {};
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(time >> (8U * static_cast<unsigned>(i)));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(pid >> (8U * static_cast<unsigned>(i)));
    hasher.write(std::span<const std::uint8_t>(bytes));
    return fmt::format("{:08x}", static_cast<std::uint32_t>(hasher.finish()));
}

}  // namespace kelm::bus
