/*
 * Checks calendar arithmetic, text output, millisecond conversion and the two RFC 3339 readers
 * against literal expected values. Most tests walk a table, so a mistake shared by a pair of
 * inverse functions shows up against fixed numbers and not just in a round trip. The tests are
 * independent and share one reference second and two row types. The last one joins the parts: it
 * writes instants as text and requires both readers to return them unchanged.
 */
#include "core/instant.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelm::core {
namespace {

// 19'844 days of 86'400 seconds plus 8 hours (28'800 seconds); the same day count is a row in the
// civil date table.
constexpr std::int64_t k2024_05_01T08 = 1'714'550'400;  // 2024-05-01T08:00:00Z

// Rows sit where leap rules or signs change: 2000 has a February 29 and 1900 has none, and year 0
// is preceded directly by year -1 (-719'528, then -719'529).
TEST(CivilDate, RoundTripsAcrossEraAndLeapBoundaries) {
    const struct {
        CivilDate date;
        std::int64_t days;
    } cases[] = {
        {{1970, 1, 1}, 0},           {{1969, 12, 31}, -1},       {{2000, 2, 29}, 11'016}, {{2000, 3, 1}, 11'017},
        {{1900, 3, 1}, -25'508},     {{2024, 5, 1}, 19'844},     {{0, 1, 1}, -719'528},   {{-1, 12, 31}, -719'529},
        {{9999, 12, 31}, 2'932'896}, {{10000, 1, 1}, 2'932'897},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_from_civil(c.date), c.days) << c.date.year << "-" << c.date.month << "-" << c.date.day;
        EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
    }
    // Every day of a span crossing several leap rules maps back to itself.
    for (std::int64_t d = -800'000; d < 800'000; d += 97) {
        // Samples one day in 97, from about year -220 to 4160. An error shared by both functions,
        // such as the same constant shift, would cancel out here, so the fixed day counts above
        // are needed too.
        EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
    }
}

// Zeros inside the chosen fraction width stay: 10'000 ns is 10 microseconds, which takes six
// digits and gives .000010. A year past 9999 gains a plus sign, while a negative year keeps four
// digits after its minus sign.
TEST(InstantFormat, FractionAndYearForms) {
    const struct {
        Instant t;
        const char* z;
    } cases[] = {
        {{k2024_05_01T08, 0}, "2024-05-01T08:00:00Z"},
        {{k2024_05_01T08, 500'000'000}, "2024-05-01T08:00:00.500Z"},
        {{k2024_05_01T08, 123'456'000}, "2024-05-01T08:00:00.123456Z"},
        {{k2024_05_01T08, 1}, "2024-05-01T08:00:00.000000001Z"},
        {{k2024_05_01T08, 10'000}, "2024-05-01T08:00:00.000010Z"},
        {{k2024_05_01T08, 123'456'789}, "2024-05-01T08:00:00.123456789Z"},
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
        // Leap second: carried on second 59, shown as 60.
        {{1'483'228'799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
        {{1'483'228'799, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
        {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
        {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
        {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
        {{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.z);
}

// The shorter forms cut off what they cannot hold and do not round: 999'999 ns is just under a
// millisecond and still gives .000. Rounding up could carry into the next second.
TEST(InstantFormat, Variants) {
    const Instant t{k2024_05_01T08, 120'000'000};
    EXPECT_EQ(format_rfc3339_offset(t), "2024-05-01T08:00:00.120+00:00");
    EXPECT_EQ(format_rfc3339_offset({k2024_05_01T08, 0}), "2024-05-01T08:00:00+00:00");
    EXPECT_EQ(format_rfc3339_seconds(t), "2024-05-01T08:00:00Z");
    EXPECT_EQ(format_rfc3339_millis(t), "2024-05-01T08:00:00.120Z");
    EXPECT_EQ(format_rfc3339_millis({k2024_05_01T08, 0}), "2024-05-01T08:00:00.000Z");
    EXPECT_EQ(format_rfc3339_millis({k2024_05_01T08, 999'999}), "2024-05-01T08:00:00.000Z");
    // The billion in nanos marks second 60; the remaining 250'000'000 ns make the fraction.
    EXPECT_EQ(format_rfc3339_millis({1'483'228'799, 1'250'000'000}), "2016-12-31T23:59:60.250Z");
}

// nanos is unsigned and counts forward from seconds, so times before 1970 need the second rounded
// down: -1 ms is second -1 plus 999 ms. -1'000 divides evenly and must stay at second -1.
TEST(InstantMillis, ConvertsBothWays) {
    const struct {
        std::int64_t ms;
        Instant t;
    } cases[] = {
        {0, {0, 0}},
        {1'500, {1, 500'000'000}},
        {-1, {-1, 999'000'000}},
        {-1'000, {-1, 0}},
        {1'714'550'400'123, {k2024_05_01T08, 123'000'000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Instant::from_unix_millis(c.ms), c.t) << c.ms;
        EXPECT_EQ(c.t.unix_millis(), c.ms);
    }
    // Nanoseconds below a millisecond are lost in this direction: 999'999 ns adds 0 ms, not 1.
    EXPECT_EQ((Instant{k2024_05_01T08, 999'999}).unix_millis(), k2024_05_01T08 * 1000);
    // The extremes of the count convert without overflowing on the way.
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    // The lowest count ends in 808 and C++ division truncates toward zero, leaving -808 ms; taking
    // one more second off turns that into 1000 - 808 = 192 ms. The highest count needs no such
    // step.
    EXPECT_EQ(Instant::from_unix_millis(lowest), (Instant{lowest / 1000 - 1, 192'000'000}));
    EXPECT_EQ(Instant::from_unix_millis(highest), (Instant{highest / 1000, 807'000'000}));
}

// Reads the real clock, so it fails on a host set to the reference second or earlier. The bound on
// nanos excludes the range kept for leap seconds.
TEST(InstantNow, IsAfter2024AndValid) {
    const Instant t = Instant::now();
    EXPECT_GT(t.seconds, k2024_05_01T08);
    EXPECT_LT(t.nanos, 1'000'000'000u);
}

struct ParseCase {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
};

// The offset is subtracted to reach UTC: 10:00 at +02:00 and 03:30 at -04:30 both give 08:00, and
// 07:00 at +23:00 lands on the day before. A leap second may be written in local time, as 00:59:60
// at +01:00. Digits past the ninth are cut, not rounded.
TEST(InstantParse, LenientAcceptedForms) {
    const ParseCase cases[] = {
        {"2024-05-01T08:00:00Z", k2024_05_01T08, 0},
        {"2024-05-01t08:00:00z", k2024_05_01T08, 0},
        {"2024-05-01 08:00:00Z", k2024_05_01T08, 0},
        {"2024-05-01 10:00:00+02:00", k2024_05_01T08, 0},
        {"2024-05-01T03:30:00-04:30", k2024_05_01T08, 0},
        {"2024-05-01T10:00:00+0200", k2024_05_01T08, 0},
        {"2024-05-01T10:00:00+02 00", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00 Z", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00 UTC", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00utc", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00 +00:00", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00-00:00", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00Z  ", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00Z\n", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00.5Z", k2024_05_01T08, 500'000'000},
        {"2024-05-01T08:00:00.123456Z", k2024_05_01T08, 123'456'000},
        {"2024-05-01T08:00:00.123456789Z", k2024_05_01T08, 123'456'789},
        {"2024-05-01T08:00:00.1234567891Z", k2024_05_01T08, 123'456'789},
        {"2024-05-01T08:00:00.000000000999Z", k2024_05_01T08, 0},
        {"2024-05-02T07:00:00+23:00", k2024_05_01T08, 0},
        {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
        {"2016-12-31T23:59:60Z", 1'483'228'799, 1'000'000'000},
        {"2016-12-31T23:59:60.25Z", 1'483'228'799, 1'250'000'000},
        {"2017-01-01T00:59:60+01:00", 1'483'228'799, 1'000'000'000},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0},
        {"9999-12-31T23:59:59Z", 253'402'300'799, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339_lenient(c.text);
        // A refused text ends the test here, because r would hold no instant to read below.
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->seconds, c.seconds) << c.text;
        EXPECT_EQ(r->nanos, c.nanos) << c.text;
    }
}

struct FailCase {
    const char* text;
    const char* message;
};

// The message depends on how the text goes wrong. UT could still become UTC, so it is premature,
// while GMT could not and is invalid. In +2:00 the colon stands where the second hour digit
// belongs. Text after a complete zone is trailing. Well-formed digits with an impossible value are
// out of range: second 60 is accepted elsewhere, 61 is not.
TEST(InstantParse, LenientFailures) {
    const FailCase cases[] = {
        {"", "premature end of input"},
        {"2024-05-01T08:00:00", "premature end of input"},
        {"2024-05-01T08:00:00 ", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T08:00", "premature end of input"},
        {"2024-05-01T08:00:00.", "premature end of input"},
        {"2024-05-01T08:00:00+02", "premature end of input"},
        {"2024-05-01T08:00:00+02:", "premature end of input"},
        {"2024-05-01T08:00:00UT", "premature end of input"},
        {"x", "input contains invalid characters"},
        {"2024/05/01T08:00:00Z", "input contains invalid characters"},
        {"2024-05-01X08:00:00Z", "input contains invalid characters"},
        {"2024-05-01T08:00:00.Z", "input contains invalid characters"},
        {"2024-05-01T08:00:00GMT", "input contains invalid characters"},
        {"2024-05-01T08:00:00+2:00", "input contains invalid characters"},
        {"2024-5-01T08:00:00Z", "input contains invalid characters"},
        {"2024-05-01T08:00:00Z junk", "trailing input"},
        {"2024-05-01T08:00:00+02:00x", "trailing input"},
        {"2024-05-01T08:00:00Zz", "trailing input"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-00-01T00:00:00Z", "input is out of range"},
        {"2024-02-30T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-04-31T00:00:00Z", "input is out of range"},
        {"2024-05-00T00:00:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T08:60:00Z", "input is out of range"},
        {"2024-05-01T08:00:61Z", "input is out of range"},
        {"2024-05-01T08:00:00+24:00", "input is out of range"},
        {"2024-05-01T08:00:00+02:60", "input is out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339_lenient(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(InstantParse, StrictAcceptsOnlyTheExactForm) {
    const ParseCase accepted[] = {
        {"2024-05-01T08:00:00Z", k2024_05_01T08, 0},
        {"2024-05-01t08:00:00z", k2024_05_01T08, 0},
        {"2024-05-01T10:00:00+02:00", k2024_05_01T08, 0},
        {"2024-05-01T08:00:00.1234567891-00:00", k2024_05_01T08, 123'456'789},
        {"2016-12-31T23:59:60Z", 1'483'228'799, 1'000'000'000},
    };
    for (const auto& c : accepted) {
        auto r = parse_rfc3339_strict(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->seconds, c.seconds) << c.text;
        EXPECT_EQ(r->nanos, c.nanos) << c.text;
    }
    // Position decides the message for a blank: before or inside the instant it is an invalid
    // character, after the closing Z it is trailing input.
    const FailCase refused[] = {
        {"2024-05-01 08:00:00Z", "input contains invalid characters"},
        {"2024-05-01T08:00:00 Z", "input contains invalid characters"},
        {"2024-05-01T08:00:00UTC", "input contains invalid characters"},
        {"2024-05-01T10:00:00+0200", "input contains invalid characters"},
        {" 2024-05-01T08:00:00Z", "input contains invalid characters"},
        {"2024-05-01T08:00:00Z ", "trailing input"},
        {"2024-05-01T08:00:00", "premature end of input"},
        {"2024-02-30T00:00:00Z", "input is out of range"},
        {"2024-05-01T08:00:00+24:00", "input is out of range"},
    };
    for (const auto& c : refused) {
        auto r = parse_rfc3339_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

// The samples include a nanosecond that needs nine digits, a second before 1970, a leap second
// with a fraction and the last second of year 9999, beyond which the year would be written with a
// sign.
TEST(InstantParse, FormattedTextReadsBack) {
    const Instant samples[] = {{k2024_05_01T08, 0},
                               {k2024_05_01T08, 1},
                               {-1, 999'999'999},
                               {1'483'228'799, 1'000'000'001},
                               {253'402'300'799, 7}};
    for (const auto& t : samples) {
        for (const auto& text : {format_rfc3339(t), format_rfc3339_offset(t)}) {
            auto lenient = parse_rfc3339_lenient(text);
            auto strict = parse_rfc3339_strict(text);
            ASSERT_TRUE(lenient.has_value()) << text;
            ASSERT_TRUE(strict.has_value()) << text;
            // Equality covers both fields, so the leap second must come back as second 59 with
            // nanos 1'000'000'001, not as the start of 2017.
            EXPECT_EQ(*lenient, t) << text;
            EXPECT_EQ(*strict, t) << text;
        }
    }
}

}  // namespace
}  // namespace kelm::core
