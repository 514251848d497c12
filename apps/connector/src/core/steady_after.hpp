// A steady-clock deadline a number of milliseconds from now, for settings
// read as unsigned 64-bit counts.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelm::core {

// `ms` after `from`, held to the clock's range: a setting of centuries must
// not wrap into the past (the latest time point is "never" to a timer).
inline std::chrono::steady_clock::time_point steady_after(
    std::uint64_t ms, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) {
    using std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - from);
    if (room.count() < 0 || ms >= static_cast<std::uint64_t>(room.count())) return steady_clock::time_point::max();
    return from + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace kelm::core
