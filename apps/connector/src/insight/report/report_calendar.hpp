// Calendar months and local dates in the report's time zone: the month
// texts the report, its API and its schedule exchange, and where an instant
// falls in a zone's calendar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace date {
class time_zone;
}

namespace kelm::insight {

struct ReportMonth {
    int year = 0;
    unsigned month = 0;
    bool operator==(const ReportMonth&) const = default;
};

// A signed 32-bit decimal with an optional sign, read left to right; its
// four failure texts are the ones the month parser passes on.
Result<std::int32_t> read_signed_decimal(std::string_view text);

// "YYYY-MM" read leniently as a signed year and an unsigned month around the
// first "-"; years 2000 to 2999, months 1 to 12.
Result<ReportMonth> parse_report_month(std::string_view text);

// "YYYY-MM", zero-filled.
std::string month_text(ReportMonth month);
ReportMonth next_month(ReportMonth month);
ReportMonth previous_month(ReportMonth month);

// The first instant the zone's clock shows 00:00 on the 1st: the earlier of
// two, "no such local time Y-M-1" when it never does.
Result<std::int64_t> month_start_ms(const date::time_zone& zone, int year, unsigned month);

// The local calendar fields of an instant in a zone.
struct LocalTime {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
};
// False when the instant lies outside what the calendar can hold.
bool local_time_of(const date::time_zone& zone, std::int64_t ms, LocalTime& out);

// The zone named exactly so, else UTC.
const date::time_zone& zone_or_utc(std::string_view name);

}  // namespace kelm::insight
