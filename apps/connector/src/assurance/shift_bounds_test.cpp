/*
 * Checks that shift bounds are read with or without a leading zero and surrounding spaces, and
 * that a bad bound gives the exact message.
 */
#include "assurance/shift_bounds.hpp"

#include <gtest/gtest.h>

namespace kelm::assurance {
namespace {

assurance::ShiftConfig shift(std::string start, std::string end) {
    return {"night", std::move(start), std::move(end)};
}

// The end is earlier than the start, which must be accepted, and "6:05" must read as hour 6,
// minute 5.
TEST(AssuranceShiftBounds, ReadsBothBounds) {
    auto bounds = assurance_shift_bounds(shift(" 22:00 ", "6:05"));
    ASSERT_TRUE(bounds.has_value()) << bounds.error().message;
    EXPECT_EQ(bounds->start, (ClockTime{22, 0}));
    EXPECT_EQ(bounds->end, (ClockTime{6, 5}));
}

// The cases cover values out of range, a missing colon, extra text, an empty value, a sign and a
// three-digit hour. " 2200 " must keep its spaces in the message, and with "bad" and "worse" only
// the start is named.
TEST(AssuranceShiftBounds, NamesTheFirstBadBoundAsWritten) {
    struct Case {
        std::string start;
        std::string end;
        std::string_view message;
    };
    const Case cases[] = {
        {"24:00", "06:00", "assurance shift 'night': start '24:00' is not HH:MM"},
        {"22:60", "06:00", "assurance shift 'night': start '22:60' is not HH:MM"},
        {" 2200 ", "06:00", "assurance shift 'night': start ' 2200 ' is not HH:MM"},
        {"22:00:00", "06:00", "assurance shift 'night': start '22:00:00' is not HH:MM"},
        {"22:00", "", "assurance shift 'night': end '' is not HH:MM"},
        {"22:00", "six", "assurance shift 'night': end 'six' is not HH:MM"},
        {"bad", "worse", "assurance shift 'night': start 'bad' is not HH:MM"},
        {"+6:00", "07:00", "assurance shift 'night': start '+6:00' is not HH:MM"},
        {"123:00", "07:00", "assurance shift 'night': start '123:00' is not HH:MM"},
    };
    for (const auto& c : cases) {
        auto bounds = assurance_shift_bounds(shift(c.start, c.end));
        ASSERT_FALSE(bounds.has_value()) << c.start << " " << c.end;
        // Comparing the whole message also proves which setting was blamed.
        EXPECT_EQ(bounds.error().message, c.message);
    }
}

}  // namespace
}  // namespace kelm::assurance
