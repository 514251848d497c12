// Lists of upcoming fire times, with the zone's offset of each, across
// daylight-saving changes.
#include "scheduler/cron_upcoming.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/instant.hpp"

namespace kelm::scheduler {
namespace {

std::chrono::system_clock::time_point upcoming_at(std::string_view rfc3339) {
    const auto t = core::parse_rfc3339_strict(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    if (!t) return {};
    return std::chrono::system_clock::time_point{std::chrono::seconds{t->seconds}} +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds{t->nanos});
}

// Each fire time as "UTC instant (offset in minutes)", joined by ", ".
std::string upcoming(std::string_view cron, const char* zone, std::string_view after, std::size_t count) {
    const auto e = CronExpr::parse(cron);
    if (!e) return "error: " + e.error().message;
    const date::time_zone* z = zone ? find_zone(zone) : nullptr;
    if (zone && !z) return "no zone";
    std::string out;
    for (const ZonedFireTime& f : cron_upcoming(*e, z, upcoming_at(after), count)) {
        if (!out.empty()) out += ", ";
        out += core::format_rfc3339_seconds(core::Instant{f.instant.time_since_epoch().count(), 0});
        out += " (" + std::to_string(f.offset.count() / 60) + ")";
    }
    return out;
}

TEST(CronUpcoming, ListsTheNextFireTimesInOrder) {
    EXPECT_EQ(upcoming("30 0 * * *", "Asia/Jakarta", "2024-02-29T17:30:00Z", 3),
              "2024-03-01T17:30:00Z (420), 2024-03-02T17:30:00Z (420), 2024-03-03T17:30:00Z (420)");
    // Strictly later than `after`, also within the second of a fire time.
    EXPECT_EQ(upcoming("*/15 * * * *", nullptr, "2024-01-01T00:15:00.500Z", 2),
              "2024-01-01T00:30:00Z (0), 2024-01-01T00:45:00Z (0)");
    EXPECT_EQ(upcoming("*/15 * * * *", "UTC", "2024-01-01T00:14:59Z", 1), "2024-01-01T00:15:00Z (0)");
}

TEST(CronUpcoming, ZeroCountOrNoFireTimeLeftGivesFewer) {
    EXPECT_EQ(upcoming("* * * * *", nullptr, "2024-01-01T00:00:00Z", 0), "");
    EXPECT_EQ(upcoming("0 0 1 1 * 2020", nullptr, "2024-01-01T00:00:00Z", 3), "");
    EXPECT_EQ(upcoming("0 0 1 1 * 2025-2026", nullptr, "2024-01-01T00:00:00Z", 5),
              "2025-01-01T00:00:00Z (0), 2026-01-01T00:00:00Z (0)");
    EXPECT_EQ(upcoming("0 0 30 2 *", nullptr, "2024-01-01T00:00:00Z", 2), "");
}

TEST(CronUpcoming, SpringForwardMovesTheSkippedTimeToTheEndOfTheGapAndChangesTheOffset) {
    // New York skips 02:00-03:00 local on 2026-03-08 (07:00 UTC); EST is -300, EDT -240.
    EXPECT_EQ(upcoming("30 * * * *", "America/New_York", "2026-03-08T05:00:00Z", 4),
              "2026-03-08T05:30:00Z (-300), 2026-03-08T06:30:00Z (-300), "
              "2026-03-08T07:00:00Z (-240), 2026-03-08T07:30:00Z (-240)");
    // A daily time inside the gap fires once that day, at the end of the gap.
    EXPECT_EQ(upcoming("30 2 * * *", "America/New_York", "2026-03-07T00:00:00Z", 3),
              "2026-03-07T07:30:00Z (-300), 2026-03-08T07:00:00Z (-240), 2026-03-09T06:30:00Z (-240)");
}

TEST(CronUpcoming, FallBackFiresARepeatedTimeOnce) {
    // New York repeats 01:00-02:00 local on 2026-11-01 (EDT until 06:00 UTC, then EST).
    EXPECT_EQ(upcoming("30 * * * *", "America/New_York", "2026-11-01T04:00:00Z", 3),
              "2026-11-01T04:30:00Z (-240), 2026-11-01T05:30:00Z (-240), 2026-11-01T07:30:00Z (-300)");
    EXPECT_EQ(upcoming("30 1 * * *", "America/New_York", "2026-10-31T12:00:00Z", 2),
              "2026-11-01T05:30:00Z (-240), 2026-11-02T06:30:00Z (-300)");
    // Asked from inside the repeated hour, the first 01:30 has passed and the second is not fired.
    EXPECT_EQ(upcoming("30 * * * *", "America/New_York", "2026-11-01T06:00:00Z", 1), "2026-11-01T07:30:00Z (-300)");
}

TEST(CronUpcoming, AHalfHourZoneAcrossItsChange) {
    // Adelaide leaves daylight saving time (+10:30) for +9:30 at 03:00 local on Sunday 2026-04-05,
    // so that morning's 09:00 is already at the new offset.
    EXPECT_EQ(upcoming("0 9 * * *", "Australia/Adelaide", "2026-04-03T00:00:00Z", 3),
              "2026-04-03T22:30:00Z (630), 2026-04-04T23:30:00Z (570), 2026-04-05T23:30:00Z (570)");
}

}  // namespace
}  // namespace kelm::scheduler
