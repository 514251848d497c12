/*
 * Pins down how query texts become job-log filters. The parse_time_bound tests run a table of
 * dates, zones and expected UTC texts, then the texts that must be refused. The build_job_filter
 * tests check trimming, field mapping, the default limit and which bad bound is reported. The
 * expected instants depend on the time zone rules for the dates used.
 */
#include "assurance/engine/trace_filter.hpp"

#include <gtest/gtest.h>

namespace kelm::assurance {
namespace {

// Jakarta is seven hours ahead of UTC, so its 2024-05-01 starts at 17:00Z the day before, and as
// an end bound the same date gives 17:00Z on the day itself. The +02:00 stamps give one instant
// with either flag, and the unknown zone is read as UTC. Berlin's 2026-10-25 ends at 23:00Z
// because the clock has gone back to UTC+1 by the next midnight.
TEST(ParseTimeBound, DatesAreLocalMidnightsAndTimestampsStayWhereTheyAre) {
    struct Case {
        const char* text;
        const char* zone;
        bool end;
        const char* want;
    } cases[] = {
        {"2024-05-01", "Asia/Jakarta", false, "2024-04-30T17:00:00.000Z"},
        {"2024-05-01", "Asia/Jakarta", true, "2024-05-01T17:00:00.000Z"},
        {"  2024-05-01\t", "Asia/Jakarta", false, "2024-04-30T17:00:00.000Z"},
        {"2024-05-02", "Europe/Athens", false, "2024-05-01T21:00:00.000Z"},
        {"2024-05-01T08:00:00+02:00", "Asia/Jakarta", false, "2024-05-01T06:00:00.000Z"},
        {"2024-05-01T08:00:00+02:00", "Asia/Jakarta", true, "2024-05-01T06:00:00.000Z"},
        {"2024-05-01 08:00:00Z", "UTC", false, "2024-05-01T08:00:00.000Z"},
        {"2024-05-01t08:00:00.123456z", "UTC", false, "2024-05-01T08:00:00.123Z"},
        {"2024-12-31", "Nowhere/Zone", true, "2025-01-01T00:00:00.000Z"},
        // Havana's clock goes back from 01:00 to midnight: the first one.
        {"2026-11-01", "America/Havana", false, "2026-11-01T04:00:00.000Z"},
        {"2026-10-31", "America/Havana", true, "2026-11-01T04:00:00.000Z"},
        {"2026-10-25", "Europe/Berlin", true, "2026-10-25T23:00:00.000Z"},
        // Midnight skipped: the day starts at its first instant, 01:00.
        {"2026-09-06", "America/Santiago", false, "2026-09-06T04:00:00.000Z"},
        {"2026-09-05", "America/Santiago", true, "2026-09-06T04:00:00.000Z"},
    };
    // The end of one day and the start of the next must be the same text, as the Havana and
    // Santiago pairs show; otherwise adjacent ranges would overlap or leave a gap.
    for (const auto& c : cases) {
        auto got = parse_time_bound(c.text, c.zone, c.end);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text << (c.end ? " (end)" : "");
    }
}

TEST(ParseTimeBound, RefusesTextThatIsNeitherNamingItTrimmed) {
    for (const char* bad :
         {" yesterday ", "2024-13-01", "2024-05-01T08:00", "01.05.2024", "2024-05-01T25:00:00Z", "9999-12-31"}) {
        // The last date is a valid start, so it is refused only as an end bound, where the
        // following day falls in year 10000.
        const bool end = std::string_view(bad) == "9999-12-31";
        auto got = parse_time_bound(bad, "UTC", end);
        ASSERT_FALSE(got.has_value()) << bad;
        std::string trimmed(bad);
        // The message quotes the text without its outer spaces, so " yesterday " is expected as
        // 'yesterday'.
        trimmed = trimmed.substr(trimmed.find_first_not_of(' '));
        trimmed = trimmed.substr(0, trimmed.find_last_not_of(' ') + 1);
        EXPECT_EQ(got.error().message, "'" + trimmed + "' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp");
    }
    EXPECT_TRUE(parse_time_bound("9999-12-31", "UTC", false).has_value());
}

TEST(BuildJobFilter, TrimsMapsAndDefaultsTheLimit) {
    TraceQuery q;
    q.batch = " B1 ";
    // A no-break space and an em space surround the lot, so trimming ASCII blanks alone would fail
    // here.
    q.lot = "\u00a0L1\u2003";
    q.order = "SO-1";
    q.product = "   ";
    q.line = "L";
    q.printer = "p1";
    q.code = "C";
    q.status = "ok";
    q.verify = "pending";
    q.from = "2024-05-01";
    q.to = " ";
    q.before = 77;
    const auto f = build_job_filter(q, "Asia/Jakarta").value();
    EXPECT_EQ(f.batch, "B1");
    EXPECT_EQ(f.lot, "L1");
    EXPECT_EQ(f.order_ref, "SO-1");
    EXPECT_FALSE(f.product.has_value());
    EXPECT_EQ(f.line, "L");
    EXPECT_EQ(f.printer_id, "p1");
    EXPECT_EQ(f.code, "C");
    EXPECT_EQ(f.status, "ok");
    EXPECT_EQ(f.verify_state, "pending");
    EXPECT_EQ(f.since, "2024-04-30T17:00:00.000Z");
    EXPECT_FALSE(f.until.has_value());
    EXPECT_EQ(f.before_id, 77);
    EXPECT_EQ(f.limit, 100);
    EXPECT_FALSE(f.lot_or_batch.has_value());
    EXPECT_FALSE(f.invocation_id.has_value());
    EXPECT_FALSE(f.has_code);
    // Zero is a given limit and must not be replaced by the default of 100. Raising it to 1 is
    // left to the caller that clamps.
    q.limit = 0;
    EXPECT_EQ(build_job_filter(q, "UTC")->limit, 0);
}

// Both bounds are bad at first, so the message shows which is read first. Clearing `from` then
// shows that `to` is judged as well.
TEST(BuildJobFilter, TheStartBoundIsJudgedFirst) {
    TraceQuery q;
    q.from = "later";
    q.to = "sooner";
    EXPECT_EQ(build_job_filter(q, "UTC").error().message,
              "'later' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp");
    q.from.reset();
    EXPECT_EQ(build_job_filter(q, "UTC").error().message,
              "'sooner' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp");
}

}  // namespace
}  // namespace kelm::assurance
