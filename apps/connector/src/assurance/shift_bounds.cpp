/*
 * Reads a configured shift's start and end as times of day. assurance_shift_bounds passes each
 * setting to bound, which trims it and has parse_clock take it apart from the front, and the first
 * failure is returned with its message.
 */
#include "assurance/shift_bounds.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::assurance {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One or two digits from the front of `text`.
std::optional<std::uint32_t> take_number(std::string_view& text) {
    std::uint32_t value = 0;
    std::size_t used = 0;
    // Stopping after two digits keeps the value at 99 or less. In "123:00" it takes 12 and leaves
    // "3:00", which then fails for want of a colon.
    while (used < 2 && used < text.size() && is_digit(text[used])) {
        value = value * 10 + static_cast<std::uint32_t>(text[used] - '0');
        ++used;
    }
    if (used == 0) return std::nullopt;
    text.remove_prefix(used);
    return value;
}

// "%H:%M": hour 0-23 and minute 0-59, one or two digits each, nothing after.
std::optional<ClockTime> parse_clock(std::string_view text) {
    auto hour = take_number(text);
    if (!hour || text.empty() || text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    auto minute = take_number(text);
    // Text left after the minute is refused, as in "22:00:00". Hour 24 is out of range, so
    // midnight has to be written 00:00.
    if (!minute || !text.empty() || *hour > 23 || *minute > 59) return std::nullopt;
    return ClockTime{*hour, *minute};
}

Result<ClockTime> bound(const assurance::ShiftConfig& shift, std::string_view setting, const std::string& value) {
    auto time = parse_clock(core::trim_unicode(value));
    // The message quotes the value untrimmed, as it stands in the configuration.
    if (!time) return fail(fmt::format("assurance shift '{}': {} '{}' is not HH:MM", shift.name, setting, value));
    return *time;
}

}  // namespace

// The bounds are not compared with each other, so 22:00 to 06:00 passes as a shift across
// midnight.
Result<ShiftBounds> assurance_shift_bounds(const assurance::ShiftConfig& shift) {
    auto start = bound(shift, "start", shift.start);
    if (!start) return fail(std::move(start.error()));
    auto end = bound(shift, "end", shift.end);
    if (!end) return fail(std::move(end.error()));
    return ShiftBounds{*start, *end};
}

}  // namespace kelm::assurance
