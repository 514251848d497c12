/*
 * Checks the plain decimal text of doubles against literals, then the smallest and largest
 * magnitudes by length and shape.
 */
#include "dsl/dsl_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelm::dsl {
namespace {

TEST(DslNumberText, IsTheShortestPlainDecimal) {
    // 2^64 has the shortest digits 18446744073709552 and 20 places before the point, so three
    // zeros are appended. For -0.0 the sign is written before the digits are found to be zero.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {3, "3"},
        {2.5, "2.5"},
        {0.0000001, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {10000000000000000, "10000000000000000"},
        // The fewest digits, not the exact expansion of the double.
        {18446744073709551616.0, "18446744073709552000"},
        {1e23, "100000000000000000000000"},
        {123456789.125, "123456789.125"},
        {-7.25, "-7.25"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(dsl_number_text(c.value), c.text) << c.text;
}

// The extremes of the type still come out whole, without an exponent.
TEST(DslNumberText, WritesTheExtremesInFull) {
    const std::string tiny = dsl_number_text(-std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(tiny.rfind("-0.000", 0), 0u);
    EXPECT_EQ(tiny.back(), '5');
    // The shortest digits are a single 5, at 5e-324: a sign, "0.", 323 zeros and the 5 make 327.
    EXPECT_EQ(tiny.size(), 327u);
    const std::string huge = dsl_number_text(std::numeric_limits<double>::max());
    // 17 digits padded with 292 zeros, for an exponent of 308.
    EXPECT_EQ(huge.size(), 309u);
    EXPECT_EQ(huge.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace kelm::dsl
