/*
 * Runs one table of texts through the parser, each with its expected epoch seconds or none; the
 * valid ones are variations of a single instant, so the expected values show the effect of each
 * part.
 */
#include "insight/rfc2822_date.hpp"

#include <gtest/gtest.h>

namespace kelm::insight {
namespace {

TEST(Rfc2822Date, Readings) {
    constexpr std::int64_t t = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 UTC
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", t},
        {"Tue, 14 Nov 2023 22:13:20 +0000", t},
        {"14 Nov 2023 23:13:20 +0100", t},
        {"Tue, 14 Nov 2023 17:13:20 EST", t},
        {"Tue, 14 Nov 2023 22:13 UT", t - 20},
        {"  Tue,  4 Nov 2023 22:13:20 -0230 ", t - 10 * 86'400 + 9000},
        {"Tue, 14 Nov 2023 22:13:20", std::nullopt},
        {"Tue, 31 Nov 2023 22:13:20 GMT", std::nullopt},
        {"Tue, 14 Foo 2023 22:13:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
        {"2023-11-14T22:13:20Z", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:20 GMT trailing", std::nullopt},
        {"", std::nullopt},
    };
    // The check for a value comes before the comparison, so a rejected text is never dereferenced.
    // The row with -0230 lies ten days earlier and 9000 seconds later, the 150 minutes of its
    // offset.
    for (const auto& c : cases) {
        const auto read = parse_rfc2822_date(c.text);
        ASSERT_EQ(read.has_value(), c.seconds.has_value()) << c.text;
        if (read) EXPECT_EQ(read->seconds, *c.seconds) << c.text;
    }
}

}  // namespace
}  // namespace kelm::insight
