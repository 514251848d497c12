// Days and shifts of line assurance as UTC instants: the report zone (the
// IANA zone named by `assurance.timezone`, UTC when it names none) and the
// windows of a day and of a shift in it. The line report and the line board
// share them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "assurance/assurance_settings.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"

namespace kelm::assurance {

// Never null.
const date::time_zone* report_zone(std::string_view timezone);

// The local date-time as a UTC instant: the earlier of two in a repeated
// hour; in a gap one hour later; failing that, the local time read as UTC.
core::Instant zone_to_utc(const date::time_zone* zone, date::local_seconds local);

// Exactly "YYYY-MM-DD", a real calendar date.
std::optional<date::year_month_day> read_plain_date(std::string_view text);

// The local date of `at`.
date::year_month_day local_date(const date::time_zone* zone, const core::Instant& at);

struct ReportWindowSpec {
    std::string name;
    core::Instant from;  // inclusive
    core::Instant to;    // exclusive
    bool operator==(const ReportWindowSpec&) const = default;
};

// "day": local midnight to the next local midnight.
ReportWindowSpec day_window(const date::time_zone* zone, date::year_month_day day);
// Shift `index` of `shifts` starting on `day`; one that crosses midnight, or
// whose start equals its end, ends the next day. Fails with the shift's
// bound message.
Result<ReportWindowSpec> shift_window(const std::vector<ShiftConfig>& shifts, std::size_t index,
                                      const date::time_zone* zone, date::year_month_day day);

}  // namespace kelm::assurance
