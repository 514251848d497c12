// Steady-clock deadlines and spans from millisecond settings read as 64-bit
// counts, held to the clock's range.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/instant.hpp"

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

// As above for a signed span; none or less is `from` itself.
inline std::chrono::steady_clock::time_point steady_after(
    std::chrono::milliseconds span, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) {
    return span.count() <= 0 ? from : steady_after(static_cast<std::uint64_t>(span.count()), from);
}

// `ms` as a span of the clock, held to its range: the clock counts finer
// than milliseconds, so a long setting would wrap where it is converted.
inline std::chrono::steady_clock::duration steady_span(std::uint64_t ms) {
    using Span = std::chrono::steady_clock::duration;
    constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Span::max()).count();
    if (ms >= static_cast<std::uint64_t>(longest)) return Span::max();
    return std::chrono::duration_cast<Span>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// A count of seconds from a setting as a span of at least `least` seconds,
// held to a century: a longer count wraps where it turns signed, is added to
// a clock or is made finer, and a "no limit" figure such as 2^64-1 then acts
// as none at all.
inline std::chrono::seconds held_seconds(std::uint64_t secs, std::uint64_t least = 1) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, least, kCenturyMs / 1000)));
}

}  // namespace kelm::core
