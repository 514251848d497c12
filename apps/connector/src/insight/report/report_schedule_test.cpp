#include "insight/report/report_schedule.hpp"

#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "scheduler/cron_expr.hpp"

namespace kelm::insight {
namespace {

std::int64_t local_ms(const date::time_zone& zone, int year, unsigned month, unsigned day, unsigned hour) {
    const auto local =
        date::local_days{date::year{year} / date::month{month} / date::day{day}} + std::chrono::hours(hour);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               zone.to_sys(local, date::choose::earliest).time_since_epoch())
        .count();
}

// A month's report falls due on day D, hour H of the month after it; with a
// mark, the month after the mark is mailed once due, so a month that fell
// due while the service was down is mailed late, and the months go in order.
TEST(ReportDueMonth, FollowsTheMarkAndTheDueMoment) {
    const auto* zone = scheduler::find_zone("Europe/Berlin");
    ASSERT_NE(zone, nullptr);
    const struct {
        const char* what;
        std::optional<std::string> mark;
        std::uint32_t day, hour;
        std::int64_t now;
        std::optional<std::string> due;
    } cases[] = {
        {"the month before, at its moment", "2025-02", 1, 6, local_ms(*zone, 2025, 4, 1, 6), "2025-03"},
        {"an hour early", "2025-02", 1, 6, local_ms(*zone, 2025, 4, 1, 5), std::nullopt},
        {"down over the moment and the month's end", "2025-01", 28, 6, local_ms(*zone, 2025, 4, 2, 10), "2025-02"},
        {"the next one after it, once due", "2025-02", 28, 6, local_ms(*zone, 2025, 4, 28, 6), "2025-03"},
        {"two behind: the older first", "2025-01", 28, 6, local_ms(*zone, 2025, 4, 28, 6), "2025-02"},
        {"a mark months old: only the latest", "2024-06", 1, 6, local_ms(*zone, 2025, 4, 1, 6), "2025-03"},
        {"mailed already", "2025-03", 28, 23, local_ms(*zone, 2025, 4, 28, 22), std::nullopt},
        {"a mark ahead of time", "2030-01", 1, 6, local_ms(*zone, 2025, 5, 1, 6), std::nullopt},
        {"across the year", "2024-11", 1, 0, local_ms(*zone, 2025, 1, 15, 0), "2024-12"},
        {"no mark: the month before once due", std::nullopt, 5, 6, local_ms(*zone, 2025, 4, 5, 6), "2025-03"},
        {"no mark, before the moment", std::nullopt, 5, 6, local_ms(*zone, 2025, 4, 4, 6), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(report_due_month(*zone, c.day, c.hour, c.now, c.mark), c.due);
    }
}

}  // namespace
}  // namespace kelm::insight
