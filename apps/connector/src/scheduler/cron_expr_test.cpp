// Cron schedule reading and next fire times, in UTC and across
// daylight-saving changes.
#include "scheduler/cron_expr.hpp"

#include <gtest/gtest.h>

#include "core/instant.hpp"

namespace kelm::scheduler {
namespace {

// Only the whole seconds of the parsed instant are kept, so a fraction in the text would be lost.
// A case that needs a finer time adds it afterwards, as FinerTimePointsGiveTheNextWholeMinute
// does.
std::chrono::sys_seconds at(std::string_view rfc3339) {
    auto t = core::parse_rfc3339_strict(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return std::chrono::sys_seconds{std::chrono::seconds{t->seconds}};
}

// An absent fire time becomes "none", so a schedule that has run out can sit in the same table of
// expected strings as ordinary timestamps.
std::string text(std::optional<std::chrono::sys_seconds> t) {
    if (!t) return "none";
    return core::format_rfc3339_seconds(core::Instant{t->time_since_epoch().count(), 0});
}

// Folds each outcome into one string: a parse error, "no zone", "none" or a UTC timestamp. A table
// row that goes wrong then fails as a readable string mismatch, with the reason in it.
std::string next(std::string_view cron, std::string_view after, const char* zone = nullptr) {
    auto e = CronExpr::parse(cron);
    if (!e) return "error: " + e.error().message;
    const date::time_zone* z = zone ? find_zone(zone) : nullptr;
    // A null zone means UTC to next_after, so a name that was not found has to stop here.
    // Otherwise a Berlin case would be worked out in UTC and fail with a puzzling time.
    if (zone && !z) return "no zone";
    return text(e->next_after(at(after), z));
}

// Both times are written in UTC, also in the tests that pass a zone; `expected` may be "none".
struct NextCase {
    const char* cron;
    const char* after;
    const char* expected;
};

TEST(CronExprTest, NextFireTimesInUtc) {
    // 2024-01-01 is a Monday.
    const NextCase cases[] = {
        {"* * * * *", "2024-01-01T00:00:00Z", "2024-01-01T00:01:00Z"},
        {"* * * * *", "2024-01-01T00:00:59Z", "2024-01-01T00:01:00Z"},
        {"*/5 * * * *", "2024-01-01T00:07:00Z", "2024-01-01T00:10:00Z"},
        {"1-10/2 * * * *", "2024-01-01T00:09:00Z", "2024-01-01T01:01:00Z"},
        {"5/20 * * * *", "2024-01-01T00:26:00Z", "2024-01-01T00:45:00Z"},
        {"0,30 9-17 * * *", "2024-01-01T17:30:00Z", "2024-01-02T09:00:00Z"},
        {"30 0 * * *", "2024-01-01T00:30:00Z", "2024-01-02T00:30:00Z"},
        // Sunday written 0, 7 and SUN.
        {"0 12 * * 0", "2024-01-01T00:00:00Z", "2024-01-07T12:00:00Z"},
        {"0 12 * * 7", "2024-01-01T00:00:00Z", "2024-01-07T12:00:00Z"},
        {"0 12 * * sun", "2024-01-01T00:00:00Z", "2024-01-07T12:00:00Z"},
        {"0 12 * * 5-7", "2024-01-01T00:00:00Z", "2024-01-05T12:00:00Z"},
        {"0 8 * * Mon-Fri", "2024-01-05T09:00:00Z", "2024-01-08T08:00:00Z"},
        {"0 0 1 jan,JUL *", "2024-01-02T00:00:00Z", "2024-07-01T00:00:00Z"},
        {"0 0 1 Feb-Mar/1 *", "2024-01-02T00:00:00Z", "2024-02-01T00:00:00Z"},
        // Both day fields restricted: either matches (the 13th, or a Friday).
        {"0 0 13 * 5", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00Z"},
        {"0 0 13 * 5", "2024-01-12T00:00:00Z", "2024-01-13T00:00:00Z"},
        // Only one restricted: it alone decides; `*/2` counts as unrestricted.
        {"0 0 13 * *", "2024-01-01T00:00:00Z", "2024-01-13T00:00:00Z"},
        {"0 0 * * 5", "2024-01-06T00:00:00Z", "2024-01-12T00:00:00Z"},
        {"0 0 */2 * 1", "2024-01-01T00:00:00Z", "2024-01-15T00:00:00Z"},
        {"0 0 ? * 1", "2024-01-01T00:00:00Z", "2024-01-08T00:00:00Z"},
        // Days that only some months have.
        {"0 0 31 * *", "2024-01-31T00:00:00Z", "2024-03-31T00:00:00Z"},
        {"0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        {"0 0 30 2 *", "2024-01-01T00:00:00Z", "none"},
        // A date that must fall on one weekday: 1 February on a Monday comes
        // eleven years after 2027; 29 February skips 2100.
        {"0 9 */31 2 1", "2027-03-01T00:00:00Z", "2038-02-01T09:00:00Z"},
        {"0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
        // Shortcuts.
        {"@yearly", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
        {"@monthly", "2024-01-15T10:00:00Z", "2024-02-01T00:00:00Z"},
        {"@weekly", "2024-01-01T00:00:00Z", "2024-01-07T00:00:00Z"},
        {"@daily", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"},
        {"@HOURLY", "2024-01-01T00:59:59Z", "2024-01-01T01:00:00Z"},
        // A year field.
        {"0 0 1 1 * 2026", "2024-05-05T00:00:00Z", "2026-01-01T00:00:00Z"},
        {"0 0 1 1 * 2025-2030/2", "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z"},
        {"0 0 1 1 * 2020", "2024-01-01T00:00:00Z", "none"},
        {"0 0 1 1 * 2024", "2024-01-01T00:00:00Z", "none"},
        {"0 0 1 1 * *", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
        // Blanks around and between fields.
        {"  0   6 * *\t* ", "2024-01-01T00:00:00Z", "2024-01-01T06:00:00Z"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(next(c.cron, c.after), c.expected) << c.cron << " after " << c.after;
    }
}

// Covers the overload for time points finer than a second. At 10:00:00.5 the 10:00 fire time is
// already past, so the answer has to be 10:01; giving 10:00:00 would break the promise of a result
// later than the argument.
TEST(CronExprTest, FinerTimePointsGiveTheNextWholeMinute) {
    auto e = CronExpr::parse("* * * * *");
    ASSERT_TRUE(e);
    // The half second also makes this a clock time point instead of sys_seconds, which is what
    // selects the other overload.
    auto t = std::chrono::system_clock::time_point{at("2024-01-01T10:00:00Z").time_since_epoch()} +
             std::chrono::milliseconds(500);
    EXPECT_EQ(text(e->next_after(t)), "2024-01-01T10:01:00Z");
}

// The schedule is read in local time while the rows are in UTC, so add the offset to follow them:
// 09:00 in Berlin is 07:00 UTC in July (+2) and 08:00 UTC in December (+1). In the hourly October
// row, 00:00 UTC is the first 02:00 and 01:00 UTC the second, which is skipped, so the next fire
// is 03:00 CET at 02:00 UTC, two real hours later.
TEST(CronExprTest, DaylightSavingChanges) {
    const NextCase berlin[] = {
        // 2024-03-31 02:00 CET jumps to 03:00 CEST: 02:30 does not exist and
        // fires at 03:00 CEST (01:00 UTC), once.
        {"30 2 * * *", "2024-03-30T12:00:00Z", "2024-03-31T01:00:00Z"},
        {"30 2 * * *", "2024-03-31T01:00:00Z", "2024-04-01T00:30:00Z"},
        // Several skipped times fire once between them.
        {"*/15 2 * * *", "2024-03-30T23:00:00Z", "2024-03-31T01:00:00Z"},
        {"*/15 2 * * *", "2024-03-31T01:00:00Z", "2024-04-01T00:00:00Z"},
        {"0 3 * * *", "2024-03-30T23:00:00Z", "2024-03-31T01:00:00Z"},
        // 2024-10-27 03:00 CEST falls back to 02:00 CET: 02:30 happens twice
        // and fires at the first (00:30 UTC) only.
        {"30 2 * * *", "2024-10-26T12:00:00Z", "2024-10-27T00:30:00Z"},
        {"30 2 * * *", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
        {"30 2 * * *", "2024-10-27T01:00:00Z", "2024-10-28T01:30:00Z"},
        {"0 * * * *", "2024-10-27T00:00:00Z", "2024-10-27T02:00:00Z"},
        // Plain days keep local time.
        {"0 9 * * *", "2024-07-01T00:00:00Z", "2024-07-01T07:00:00Z"},
        {"0 9 * * *", "2024-12-01T00:00:00Z", "2024-12-01T08:00:00Z"},
    };
    for (const auto& c : berlin) {
        EXPECT_EQ(next(c.cron, c.after, "Europe/Berlin"), c.expected) << "Berlin " << c.cron << " after " << c.after;
    }
    // New York lies behind UTC and repeats 01:00-02:00 where Berlin repeats 02:00-03:00, so these
    // rows fail if the handling is tied to a positive offset or to one clock hour. The last row
    // starts inside the second pass, at 01:00 EST, and must not pick the 01:30 that is still ahead
    // at 06:30 UTC.
    const NextCase new_york[] = {
        // 2024-03-10 02:00 EST jumps to 03:00 EDT (07:00 UTC).
        {"30 2 * * *", "2024-03-09T12:00:00Z", "2024-03-10T07:00:00Z"},
        {"30 2 * * *", "2024-03-10T07:00:00Z", "2024-03-11T06:30:00Z"},
        // 2024-11-03 02:00 EDT falls back to 01:00 EST: 01:30 happens at
        // 05:30 UTC and again at 06:30 UTC; only the first fires.
        {"30 1 * * *", "2024-11-02T12:00:00Z", "2024-11-03T05:30:00Z"},
        {"30 1 * * *", "2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"},
        {"30 1 * * *", "2024-11-03T06:00:00Z", "2024-11-04T06:30:00Z"},
    };
    for (const auto& c : new_york) {
        EXPECT_EQ(next(c.cron, c.after, "America/New_York"), c.expected)
            << "New York " << c.cron << " after " << c.after;
    }
}

// The messages are compared in full, so any change of wording in the parser has to be made here
// too. Each reason quotes the smallest part at fault: the bad end of a range (`FUN` in `MON-FUN`),
// the whole item for a second step, the whole field for an empty list item.
TEST(CronExprTest, ErrorsNameTheTextAndTheReason) {
    // Holds only the reason; the loop puts the common prefix and the schedule text in front of it.
    struct ErrorCase {
        const char* cron;
        const char* reason;
    };
    // `-1` is reported as an empty value because the dash is taken as a range sign with nothing
    // before it. Names belong to their own field, so `SUN` is refused as a month.
    const ErrorCase cases[] = {
        {"", "expected 5 fields (minute hour day-of-month month day-of-week) and an optional year, found 0"},
        {"* * * *", "expected 5 fields (minute hour day-of-month month day-of-week) and an optional year, found 4"},
        {"0 * * * * * *",
         "expected 5 fields (minute hour day-of-month month day-of-week) and an optional year, found 7"},
        {"@every5m", "unknown shortcut '@every5m' (use @yearly, @monthly, @weekly, @daily or @hourly)"},
        {"60 * * * *", "minute value 60 is out of range 0-59"},
        {"* 24 * * *", "hour value 24 is out of range 0-23"},
        {"* * 0 * *", "day of month value 0 is out of range 1-31"},
        {"* * 32 * *", "day of month value 32 is out of range 1-31"},
        {"* * * 13 *", "month value 13 is out of range 1-12"},
        {"* * * * 8", "day of week value 8 is out of range 0-7"},
        {"* * * * * 1969", "year value 1969 is out of range 1970-2099"},
        {"* * * * * 2100", "year value 2100 is out of range 1970-2099"},
        {"x * * * *", "minute value 'x' is not a number"},
        {"* * * JANUARY *", "month value 'JANUARY' is not a number or name"},
        {"* * * * MON-FUN", "day of week value 'FUN' is not a number or name"},
        {"* * * SUN *", "month value 'SUN' is not a number or name"},
        {"-1 * * * *", "minute value '' is not a number"},
        {"10-5 * * * *", "minute range '10-5' runs backwards"},
        {"*/0 * * * *", "minute step '0' is not a positive number"},
        {"*/x * * * *", "minute step 'x' is not a positive number"},
        {"*/ * * * *", "minute step '' is not a positive number"},
        {"*/2/3 * * * *", "minute item '*/2/3' has more than one step"},
        {"1,,2 * * * *", "minute field '1,,2' has an empty list item"},
        {"? * * * *", "minute value '?' is not a number"},
        {"* * ?/2 * *", "day of month item '?/2' cannot take a step"},
    };
    for (const auto& c : cases) {
        auto e = CronExpr::parse(c.cron);
        // ASSERT is needed because the next line reads the error, which exists only when parsing
        // failed. A row that parses therefore ends the test and leaves the later rows unchecked.
        ASSERT_FALSE(e) << c.cron;
        EXPECT_EQ(e.error().message, fmt::format("invalid cron expression '{}': {}", c.cron, c.reason));
    }
}

// A shortcut is kept as written, not expanded to five fields. Scheduler::jobs() shows this text as
// the job's schedule.
TEST(CronExprTest, KeepsItsText) {
    auto e = CronExpr::parse("@daily");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "@daily");
}

// Each name that is not an exact zone name must give null, including the empty one and one shaped
// like a file path. Callers have to check for that null before they pass the pointer on, since
// next_after would take it as UTC.
TEST(CronExprTest, ZonesAreFoundByExactName) {
    EXPECT_NE(find_zone("UTC"), nullptr);
    EXPECT_NE(find_zone("Asia/Jakarta"), nullptr);
    EXPECT_EQ(find_zone("asia/jakarta"), nullptr);
    EXPECT_EQ(find_zone("Mars/Olympus"), nullptr);
    EXPECT_EQ(find_zone(""), nullptr);
    EXPECT_EQ(find_zone("../../etc/passwd"), nullptr);
    // Files of the zone database that name no IANA zone.
    EXPECT_EQ(find_zone("localtime"), nullptr);
    // Like `localtime`, this must be refused even on a system whose zone directory holds a file of
    // that name.
    EXPECT_EQ(find_zone("posixrules"), nullptr);

    auto jakarta = require_zone("Asia/Jakarta");
    ASSERT_TRUE(jakarta);
    // Compares addresses: both lookups must give the same zone object, not two equal ones.
    EXPECT_EQ(*jakarta, find_zone("Asia/Jakarta"));
    auto unknown = require_zone("asia/jakarta");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "unknown time zone 'asia/jakarta' (use an IANA name such as Asia/Jakarta or UTC)");
}

}  // namespace
}  // namespace kelm::scheduler
