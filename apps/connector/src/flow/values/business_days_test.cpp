/*
 * Checks which calendar day a date or timestamp text gives in a time zone, and which texts are
 * refused. The helper looks the zone up by name and turns a failure into an "error: " text, so
 * days and refusals fit in one expected column. Texts with an offset must be converted, while
 * those without one must keep the date as written. The zones lie on both sides of UTC, so the day
 * can move forward as well as back.
 */
#include "flow/values/business_days.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/instant.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::pipeline::values {
namespace {

// EXPECT_NE records a failed lookup but does not stop the test; day_in_zone would then take the
// null zone as UTC, so look for the zone name in the output first.
std::string day(std::string_view text, std::string_view zone) {
    const date::time_zone* z = scheduler::find_zone(zone);
    EXPECT_NE(z, nullptr) << zone;
    const auto r = day_in_zone(text, z);
    return r ? *r : "error: " + r.error().message;
}

TEST(DayInZone, ConvertsTimestampsWithAnOffsetIntoTheZone) {
    struct Case {
        std::string_view text;
        std::string_view zone;
        std::string_view expected;
    };
    // Jakarta is seven hours ahead of UTC, so its day changes between 16:59:59Z and 17:00:00Z. In
    // New York 04:30Z in January is 23:30 the evening before; the summer offset would already put
    // it at 00:30 on 1 January.
    const Case cases[] = {
        {"2026-10-30T23:30:00Z", "Asia/Jakarta", "2026-10-31"},
        {"2026-10-30T23:30:00Z", "UTC", "2026-10-30"},
        {"2026-10-30T01:00:00+02:00", "UTC", "2026-10-29"},
        {"2026-10-30t23:30:00z", "Asia/Jakarta", "2026-10-31"},
        {"2026-10-30 23:30:00Z", "Asia/Jakarta", "2026-10-31"},
        {"2026-10-30T23:30:00.123456789+00:00", "Asia/Jakarta", "2026-10-31"},
        {"2026-10-30T16:59:59Z", "Asia/Jakarta", "2026-10-30"},
        {"2026-10-30T17:00:00Z", "Asia/Jakarta", "2026-10-31"},
        {"  2026-10-30T23:30:00Z\n", "Asia/Jakarta", "2026-10-31"},
        {"2026-01-01T02:00:00-03:00", "UTC", "2026-01-01"},
        {"2026-01-01T00:30:00+01:00", "UTC", "2025-12-31"},
        // The offset in force at the instant: daylight saving time in July, not in January.
        {"2026-07-01T03:30:00Z", "America/New_York", "2026-06-30"},
        {"2026-01-01T04:30:00Z", "America/New_York", "2025-12-31"},
        {"2026-01-01T05:30:00Z", "America/New_York", "2026-01-01"},
        {"2026-03-29T00:30:00Z", "Europe/Berlin", "2026-03-29"},
        {"2026-03-28T23:30:00Z", "Europe/Berlin", "2026-03-29"},
        // Days the four-digit form cannot write.
        {"9999-12-31T23:59:59Z", "UTC", "9999-12-31"},
        {"9999-12-31T23:59:59Z", "Asia/Jakarta",
         "error: '9999-12-31T23:59:59Z' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp"},
        {"0000-01-01T00:30:00+01:00", "UTC",
         "error: '0000-01-01T00:30:00+01:00' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp"},
    };
    for (const auto& c : cases) EXPECT_EQ(day(c.text, c.zone), c.expected) << c.text << " in " << c.zone;
}

// Kiritimati is fourteen hours ahead of UTC and Pago Pago eleven behind. Taking 23:30 as UTC and
// converting it would give 31 October in Kiritimati, so an unwanted conversion shows.
TEST(DayInZone, KeepsTheWrittenDateWithoutAnOffset) {
    for (const std::string_view zone : {"UTC", "Asia/Jakarta", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
        EXPECT_EQ(day("2026-10-30T23:30:00", zone), "2026-10-30") << zone;
        EXPECT_EQ(day("2026-10-30 23:30", zone), "2026-10-30") << zone;
        EXPECT_EQ(day("2026-10-30", zone), "2026-10-30") << zone;
        EXPECT_EQ(day(" 2026-10-30 ", zone), "2026-10-30") << zone;
        // Once the eleventh byte is 'T' or a blank, the rest of the text has no influence on the
        // date taken.
        EXPECT_EQ(day("2026-10-30Tanything", zone), "2026-10-30") << zone;
        // Not a timestamp (no hour 25), so its date is taken as written.
        EXPECT_EQ(day("2026-10-30T25:00:00Z", zone), "2026-10-30") << zone;
    }
    EXPECT_EQ(day("2024-02-29", "UTC"), "2024-02-29");
}

TEST(DayInZone, RefusesOtherTextsQuotingThemTrimmed) {
    // A lower-case 't' is accepted only in a full timestamp, so "2026-10-30t23:30", which has no
    // offset, is refused. "2026-1O-30" has a letter O where a digit belongs.
    const std::string_view refused[] = {
        "30.10.2026", "2026-10-30x", "2026-10-30t23:30", "2026-02-30", "2025-02-29", "2026-13-01",
        "2026-00-10", "2026-10-00",  "2026-10-32",       "2026-1-30",  "26-10-30",   "",
        "2026/10/30", "2026-10-3",   "+2026-10-30",      "2026-1O-30",
    };
    for (const auto text : refused)
        EXPECT_EQ(day(text, "UTC"),
                  "error: '" + std::string(text) + "' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp")
            << text;
    EXPECT_EQ(day("  30.10.2026\t", "UTC"), "error: '30.10.2026' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp");
}

TEST(DayInZone, NoZoneMeansUtc) {
    // 23:30 at one hour behind UTC is 00:30 UTC on the next day, so the result also shows that the
    // written date was not simply kept.
    const auto r = day_in_zone("2026-10-30T23:30:00-01:00", nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "2026-10-31");
}

TEST(TodayInZone, IsTheDayOfTheCurrentInstant) {
    // Read around the call, so that a midnight passing meanwhile still matches one of them.
    for (const std::string_view zone : {"UTC", "Asia/Jakarta", "America/New_York"}) {
        const date::time_zone* z = scheduler::find_zone(zone);
        // today_in_zone reads the clock itself and takes no fixed time, so the expected day comes
        // from formatting the current instant and passing it through day_in_zone.
        const auto before = day_in_zone(core::format_rfc3339(core::Instant::now()), z);
        const std::string today = today_in_zone(z);
        const auto after = day_in_zone(core::format_rfc3339(core::Instant::now()), z);
        ASSERT_TRUE(before && after);
        EXPECT_TRUE(today == *before || today == *after) << zone << ": " << today;
    }
}

}  // namespace
}  // namespace kelm::pipeline::values
