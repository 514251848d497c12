/*
 * Pins the conversion from local days and shifts to UTC against real zones, with emphasis on the
 * days their clocks change. Expected instants are written as UTC text and compared with the job
 * log's own time format, so a failure shows both times readably. The cases depend on the time zone
 * data of the machine, which is why the conversion test first asserts the clock changes it relies
 * on.
 */
#include "assurance/engine/report_zone.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assurance/engine/trace_filter.hpp"
#include "printer/joblog/job_log.hpp"

namespace kelm::assurance {
namespace {

using namespace date::literals;
using namespace std::chrono_literals;

std::string utc(const core::Instant& t) {
    return printer::job_log_time(t);
}

// Minutes after midnight by the wall clock, so 150min is 02:30 even on a day whose clock skips
// that time.
date::local_seconds local(date::year_month_day day, std::chrono::minutes at) {
    return date::local_days(day) + at;
}

TEST(ReportZone, UnknownOrEmptyNamesMeanUtcAndNamesAreExact) {
    EXPECT_EQ(report_zone("Nowhere/City")->name(), "UTC");
    EXPECT_EQ(report_zone("")->name(), "UTC");
    // A zone name in the wrong case is unknown and falls back to UTC rather than being matched
    // loosely.
    EXPECT_EQ(report_zone("europe/berlin")->name(), "UTC");
    EXPECT_EQ(report_zone("Europe/Berlin")->name(), "Europe/Berlin");
}

TEST(ZoneToUtc, GapsMoveAnHourLaterRepeatedHoursTakeTheEarlierInstant) {
    const auto* berlin = report_zone("Europe/Berlin");
    const auto* santiago = report_zone("America/Santiago");
    // The test data must hold the clock changes these cases lean on.
    ASSERT_EQ(berlin->get_info(local(2026_y / 3 / 29, 150min)).result, date::local_info::nonexistent);
    // ASSERT, not EXPECT: with other zone data the table below would fail for reasons that have
    // nothing to do with the code under test.
    ASSERT_EQ(berlin->get_info(local(2026_y / 10 / 25, 150min)).result, date::local_info::ambiguous);
    ASSERT_EQ(santiago->get_info(local(2026_y / 9 / 6, 0min)).result, date::local_info::nonexistent);
    ASSERT_EQ(report_zone("America/Havana")->get_info(local(2026_y / 11 / 1, 0min)).result,
              date::local_info::ambiguous);
    struct Case {
        const date::time_zone* zone;
        date::local_seconds at;
        const char* want;
    } cases[] = {
        {berlin, local(2026_y / 3 / 29, 150min), "2026-03-29T01:30:00.000Z"},   // 02:30 does not exist
        {berlin, local(2026_y / 10 / 25, 150min), "2026-10-25T00:30:00.000Z"},  // 02:30 comes twice
        {berlin, local(2026_y / 7 / 1, 0min), "2026-06-30T22:00:00.000Z"},
        {santiago, local(2026_y / 9 / 6, 0min), "2026-09-06T04:00:00.000Z"},                        // midnight skipped
        {report_zone("America/Havana"), local(2026_y / 11 / 1, 0min), "2026-11-01T04:00:00.000Z"},  // twice
        {report_zone("Asia/Jakarta"), local(2024_y / 5 / 1, 0min), "2024-04-30T17:00:00.000Z"},
    };
    // Havana's repeated midnight shows the earlier choice: at offset -4 h it is 04:00 UTC, at -5 h
    // it would be 05:00 UTC.
    for (const auto& c : cases) EXPECT_EQ(utc(zone_to_utc(c.zone, c.at)), c.want) << c.want;
}

// A trace filter's day is the line report's day, also where the clock skips
// midnight (Santiago, Havana) or repeats it.
TEST(ZoneToUtc, TheTraceBoundsOfADayAreItsReportWindow) {
    const struct {
        const char* zone;
        date::year_month_day day;
    } cases[] = {
        {"America/Santiago", 2026_y / 9 / 5}, {"America/Santiago", 2026_y / 9 / 6}, {"America/Havana", 2026_y / 3 / 7},
        {"America/Havana", 2026_y / 3 / 8},   {"America/Havana", 2026_y / 11 / 1},  {"Europe/Berlin", 2026_y / 3 / 29},
    };
    // Both sides are derived separately from the same date, one from its text and one from its
    // calendar value. If they drifted apart, a trace filtered by day would show other jobs than
    // that day's report.
    for (const auto& c : cases) {
        const auto window = day_window(report_zone(c.zone), c.day);
        const std::string text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(c.day.year()),
                                             static_cast<unsigned>(c.day.month()), static_cast<unsigned>(c.day.day()));
        SCOPED_TRACE(std::string(c.zone) + " " + text);
        EXPECT_EQ(parse_time_bound(text, c.zone, false).value(), utc(window.from));
        // The flag true asks for the end of the day, which is the exclusive end of the window,
        // that is, the start of the next day.
        EXPECT_EQ(parse_time_bound(text, c.zone, true).value(), utc(window.to));
    }
}

TEST(DayWindow, RunsMidnightToMidnightAndIsShorterOrLongerOnAClockChange) {
    struct Case {
        const char* zone;
        date::year_month_day day;
        const char* from;
        const char* to;
    } cases[] = {
        {"Europe/Berlin", 2026_y / 3 / 29, "2026-03-28T23:00:00.000Z", "2026-03-29T22:00:00.000Z"},   // 23 h
        {"Europe/Berlin", 2026_y / 10 / 25, "2026-10-24T22:00:00.000Z", "2026-10-25T23:00:00.000Z"},  // 25 h
        {"America/Santiago", 2026_y / 9 / 6, "2026-09-06T04:00:00.000Z", "2026-09-07T03:00:00.000Z"},
        {"Unknown/Zone", 2026_y / 1 / 31, "2026-01-31T00:00:00.000Z", "2026-02-01T00:00:00.000Z"},
    };
    // On 2026-03-29 Berlin starts the day at +1 h and ends it at +2 h, hence 23:00 to 22:00 UTC,
    // 23 hours. Santiago's skipped midnight moves the start to 01:00 local, which is 04:00 UTC.
    // The unknown zone runs on UTC and also crosses a month end.
    for (const auto& c : cases) {
        const auto w = day_window(report_zone(c.zone), c.day);
        EXPECT_EQ(w.name, "day");
        EXPECT_EQ(utc(w.from), c.from) << c.zone;
        EXPECT_EQ(utc(w.to), c.to) << c.zone;
    }
}

TEST(ShiftWindow, ANightShiftEndsTheNextMorningAndEqualBoundsLastADay) {
    // The blanks around 06:00 are deliberate: bounds are accepted with surrounding spaces. "bad"
    // is left out of the table because its start cannot be read.
    const std::vector<ShiftConfig> shifts = {
        {"early", " 06:00 ", "14:00"}, {"night", "22:00", "06:00"}, {"all", "07:00", "07:00"}, {"bad", "7h", "08:00"}};
    const auto* berlin = report_zone("Europe/Berlin");
    struct Case {
        std::size_t index;
        const char* from;
        const char* to;
    } cases[] = {
        {0, "2026-10-30T05:00:00.000Z", "2026-10-30T13:00:00.000Z"},
        {1, "2026-10-30T21:00:00.000Z", "2026-10-31T05:00:00.000Z"},
        {2, "2026-10-30T06:00:00.000Z", "2026-10-31T06:00:00.000Z"},
    };
    for (const auto& c : cases) {
        // Berlin is at +1 h on these dates, so the night shift from 22:00 to 06:00 runs from 21:00
        // UTC to 05:00 UTC the next day, and equal bounds give 24 hours.
        const auto w = shift_window(shifts, c.index, berlin, 2026_y / 10 / 30).value();
        EXPECT_EQ(w.name, shifts[c.index].name);
        EXPECT_EQ(utc(w.from), c.from) << w.name;
        EXPECT_EQ(utc(w.to), c.to) << w.name;
    }
    // A shift start in the spring gap starts an hour later by the local clock.
    const std::vector<ShiftConfig> gap = {{"small hours", "02:30", "04:00"}};
    // 02:30 moves to 03:30 local, 01:30 UTC. The end at 04:00 exists and stays where it is, so
    // this shift lasts half an hour.
    EXPECT_EQ(utc(shift_window(gap, 0, berlin, 2026_y / 3 / 29)->from), "2026-03-29T01:30:00.000Z");
    // The message names the shift and the faulty text, since report requests pass it on to the
    // caller.
    EXPECT_EQ(shift_window(shifts, 3, berlin, 2026_y / 10 / 30).error().message,
              "assurance shift 'bad': start '7h' is not HH:MM");
}

TEST(ReadPlainDate, TakesOnlyRealDatesInTheIsoForm) {
    EXPECT_EQ(read_plain_date("2024-02-29"), std::optional(2024_y / 2 / 29));
    // The entries break different rules: no such day, dashes in the wrong places, nine characters,
    // a letter for a digit, nothing at all, and a trailing blank, which this function does not
    // trim.
    for (const char* bad : {"2023-02-29", "30.10.2026", "2026-1-05", "2026-10-3x", "", "2026-10-30 "})
        EXPECT_FALSE(read_plain_date(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kelm::assurance
