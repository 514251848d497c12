/*
 * Turns local days and shift times into UTC instants. Window ends pass through zone_to_utc, which
 * alone decides what a skipped or repeated local time means, so windows that share a boundary
 * agree on it. Days are advanced on the calendar and converted afterwards, so a window may be
 * shorter or longer than its clock times suggest.
 */
#include "assurance/engine/report_zone.hpp"

#include <algorithm>
#include <chrono>

#include "assurance/shift_bounds.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::assurance {

namespace {

core::Instant instant_of(date::sys_seconds t) {
    return core::Instant{t.time_since_epoch().count(), 0};
}

date::local_seconds at_clock(date::year_month_day day, ClockTime time) {
    return date::local_days(day) + std::chrono::hours(time.hour) + std::chrono::minutes(time.minute);
}

}  // namespace

std::optional<date::year_month_day> read_plain_date(std::string_view text) {
    // With the length and both dashes fixed, the loops below can index without further checks and
    // each part has at most four digits.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i)
        for (std::size_t k = spans[i].first; k < spans[i].first + spans[i].second; ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (text[k] - '0');
        }
    const date::year_month_day day{date::year(parts[0]), date::month(static_cast<unsigned>(parts[1])),
                                   date::day(static_cast<unsigned>(parts[2]))};
    // Digits alone do not make a date: 2023-02-29 gets this far and is refused here.
    if (!day.ok()) return std::nullopt;
    return day;
}

const date::time_zone* report_zone(std::string_view timezone) {
    if (const auto* zone = scheduler::find_zone(timezone)) return zone;
    return scheduler::find_zone("UTC");
}

core::Instant zone_to_utc(const date::time_zone* zone, date::local_seconds local) {
    // The second candidate is tried when the first falls in a gap: 02:30 on a spring change in
    // Berlin becomes 03:30, which is 01:30 UTC.
    for (const auto candidate : {local, local + std::chrono::hours(1)}) {
        const auto info = zone->get_info(candidate);
        const auto utc = [&](const date::sys_info& i) {
            return date::sys_seconds(candidate.time_since_epoch()) - i.offset;
        };
        switch (info.result) {
            case date::local_info::unique: return instant_of(utc(info.first));
            // The larger offset gives the earlier instant: for 02:30 in Berlin on 2026-10-25, +2 h
            // gives 00:30 UTC and +1 h gives 01:30 UTC, so 00:30 is taken.
            case date::local_info::ambiguous: return instant_of(std::min(utc(info.first), utc(info.second)));
            case date::local_info::nonexistent: break;
        }
    }
    return instant_of(date::sys_seconds(local.time_since_epoch()));
}

date::year_month_day local_date(const date::time_zone* zone, const core::Instant& at) {
    // The fraction of a second is dropped, which cannot change the date.
    const auto local = zone->to_local(date::sys_seconds(std::chrono::seconds(at.seconds)));
    return date::year_month_day(date::floor<date::days>(local));
}

ReportWindowSpec day_window(const date::time_zone* zone, date::year_month_day day) {
    // Adding the day through sys_days carries over month and year ends: 2026-01-31 is followed by
    // 2026-02-01.
    const auto next = date::year_month_day(date::sys_days(day) + date::days(1));
    return ReportWindowSpec{"day", zone_to_utc(zone, date::local_days(day)), zone_to_utc(zone, date::local_days(next))};
}

Result<ReportWindowSpec> shift_window(const std::vector<ShiftConfig>& shifts, std::size_t index,
                                      const date::time_zone* zone, date::year_month_day day) {
    // An index past the end throws std::out_of_range; it is not reported through the Result.
    const auto& shift = shifts.at(index);
    auto bounds = assurance_shift_bounds(shift);
    if (!bounds) return fail(std::move(bounds.error()));
    const auto minutes = [](ClockTime t) { return t.hour * 60 + t.minute; };
    // 22:00 to 06:00 compares 1320 with 360 and so ends the next day; equal bounds also fail the
    // strict test and give a full day.
    const bool same_day = minutes(bounds->start) < minutes(bounds->end);
    const auto end_day = same_day ? day : date::year_month_day(date::sys_days(day) + date::days(1));
    return ReportWindowSpec{shift.name, zone_to_utc(zone, at_clock(day, bounds->start)),
                            zone_to_utc(zone, at_clock(end_day, bounds->end))};
}

}  // namespace kelm::assurance
