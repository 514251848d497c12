// Shift bounds of line assurance: a configured shift's start and end as
// times of day in the assurance time zone.
#pragma once

#include <cstdint>

#include "assurance/assurance_settings.hpp"
#include "core/error.hpp"

namespace kelm::assurance {

struct ClockTime {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const ClockTime&) const = default;
};

struct ShiftBounds {
    ClockTime start;
    ClockTime end;  // earlier than start: the shift crosses midnight
    bool operator==(const ShiftBounds&) const = default;
};

// Both bounds, each trimmed and read as "HH:MM"; the first that does not
// read fails with a message naming the shift, the setting and the value.
Result<ShiftBounds> assurance_shift_bounds(const assurance::ShiftConfig& shift);

}  // namespace kelm::assurance
