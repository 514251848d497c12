// Times of day written "HH:MM" in finance settings (the daily digest time).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelm::finance {

struct HourMinute {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const HourMinute&) const = default;
};

// Trims the text, splits it at the first ':' and reads both halves as
// unsigned decimal numbers (a leading '+' accepted); none unless the hour is
// at most 23 and the minute at most 59.
std::optional<HourMinute> parse_hh_mm(std::string_view text);

}  // namespace kelm::finance
