/*
 * Runs a table of texts through the parser, pairing each with the time it must give or with none.
 */
#include "finance/time_of_day.hpp"

#include <gtest/gtest.h>

namespace kelm::finance {
namespace {

TEST(ParseHhMm, ReadsHourAndMinuteWithinBounds) {
    struct Case {
        std::string_view text;
        std::optional<HourMinute> expected;
    };
    // Leading zeros do not count against a half, so "007:0005" is 7:05, while an empty half is
    // refused and not read as zero. The pairs 23:59, 24:00 and 07:60 mark both sides of the
    // bounds.
    const Case cases[] = {
        {"07:05", HourMinute{7, 5}},
        {"7:05", HourMinute{7, 5}},
        {"0:0", HourMinute{0, 0}},
        {"23:59", HourMinute{23, 59}},
        {"  08:30\t", HourMinute{8, 30}},
        {"+8:+30", HourMinute{8, 30}},
        {"007:0005", HourMinute{7, 5}},
        {"24:00", std::nullopt},
        {"07:60", std::nullopt},
        {"0730", std::nullopt},
        {"", std::nullopt},
        {":30", std::nullopt},
        {"07:", std::nullopt},
        {"-1:00", std::nullopt},
        {"07:30:00", std::nullopt},  // the minute half is "30:00"
        {"7 :30", std::nullopt},
        {"++7:30", std::nullopt},
        {"99999999999:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hh_mm(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kelm::finance
