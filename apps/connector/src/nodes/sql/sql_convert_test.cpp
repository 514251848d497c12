/*
 * Pins the conversion rules for bound parameters with tables of inputs, each giving the expected
 * value or the exact refusal text. The integer and float tests send their rows through the same
 * two branches, where a missing expected value means that the call must fail. The timestamp test
 * compares whole optionals instead, as that parser returns none without a reason.
 */
#include "nodes/sql/sql_convert.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::nodes::sql {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The edges sit near the 64-bit limits: the text -9223372036854775808 still fits, while the float
// 9e18 is refused although an int64 could hold it, and 18446744073709551615 is past INT64_MAX. A
// refused text is quoted with its spaces kept; other values appear as their JSON dump.
TEST(JsonToSqlInt, ConvertsOrRefuses) {
    const struct {
        json in;
        std::optional<std::int64_t> out;
        std::string error;
    } cases[] = {
        {true, 1, ""},
        {false, 0, ""},
        {" 42 ", 42, ""},
        {"+7", 7, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {42.0, 42, ""},
        {-3.0, -3, ""},
        {json(9223372036854775807LL), INT64_MAX, ""},
        {42.5, std::nullopt, "42.5 is not a whole number"},
        {9e18, std::nullopt, "9e+18 is not a whole number"},
        {json(18446744073709551615ULL), std::nullopt, "18446744073709551615 is not a whole number"},
        {"4e2", std::nullopt, "'4e2' is not a whole number"},
        {" 4 2 ", std::nullopt, "' 4 2 ' is not a whole number"},
        {"+-1", std::nullopt, "'+-1' is not a whole number"},
        {"", std::nullopt, "'' is not a whole number"},
        {"99999999999999999999", std::nullopt, "'99999999999999999999' is not a whole number"},
        {json::object({{"a", 1}}), std::nullopt, R"({"a":1} is not a whole number)"},
        {json::array({1}), std::nullopt, "[1] is not a whole number"},
        {nullptr, std::nullopt, "null is not a whole number"},
    };
    for (const auto& c : cases) {
        auto r = json_to_sql_int(c.in);
        if (c.out) {
            // ASSERT leaves the test at once, so the dereference below does not run on a failed
            // result.
            ASSERT_TRUE(r) << c.in.dump() << ": " << r.error().message;
            EXPECT_EQ(*r, *c.out) << c.in.dump();
        } else {
            ASSERT_FALSE(r) << c.in.dump();
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(JsonToSqlFloat, ConvertsOrRefuses) {
    const struct {
        json in;
        std::optional<double> out;
        std::string error;
    } cases[] = {
        {"4e2", 400.0, ""},
        {" 1.5 ", 1.5, ""},
        {"+2", 2.0, ""},
        {"-0.25", -0.25, ""},
        {7, 7.0, ""},
        {"inf", INFINITY, ""},
        {"abc", std::nullopt, "'abc' is not a number"},
        {"", std::nullopt, "'' is not a number"},
        {"0x10", std::nullopt, "'0x10' is not a number"},
        {true, std::nullopt, "true is not a number"},
        {nullptr, std::nullopt, "null is not a number"},
        {json::array({1, 2}), std::nullopt, "[1,2] is not a number"},
    };
    for (const auto& c : cases) {
        auto r = json_to_sql_float(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in.dump() << ": " << r.error().message;
            EXPECT_EQ(*r, *c.out) << c.in.dump();
        } else {
            ASSERT_FALSE(r) << c.in.dump();
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // NaN is unequal to itself, so the table's EXPECT_EQ could not check it.
    auto nan = json_to_sql_float(json("NaN"));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

// Builds the expected value from a UTC date and the time since midnight; the date is not validated
// here.
SqlDateTime at(int y, unsigned m, unsigned d, nanoseconds t = nanoseconds(0)) {
    return {sys_days(year(y) / m / d), t};
}

// Converting to UTC may change the day: 23:30 at -02:00 is 01:30 on 2 March, and 00:30 at +01:00
// is 23:30 on 28 February. At the year edges the same step reaches year 10000 and year 0.
TEST(ParseSqlTimestamp, ReadsTheFormsInOrder) {
    const struct {
        const char* in;
        std::optional<SqlDateTime> out;
    } cases[] = {
        {"2026-03-01T10:00:00+02:00", at(2026, 3, 1, hours(8))},
        {"2026-03-01 10:00:00Z", at(2026, 3, 1, hours(10))},
        {"2026-03-01t01:30:00-02:30", at(2026, 3, 1, hours(4))},
        {"2026-03-01T23:30:00-02:00", at(2026, 3, 2, hours(1) + minutes(30))},
        {"2026-03-01T00:30:00+01:00", at(2026, 2, 28, hours(23) + minutes(30))},
        {"2026-03-01 10:00:00.5", at(2026, 3, 1, hours(10) + milliseconds(500))},
        {"2026-03-01T10:00:00.123456789", at(2026, 3, 1, hours(10) + nanoseconds(123456789))},
        {"  2026-03-01  ", at(2026, 3, 1)},
        {"2024-02-29", at(2024, 2, 29)},
        {"9999-12-31T00:00:00Z", at(9999, 12, 31)},
        {"9999-12-31T23:30:00-01:00", at(10000, 1, 1, minutes(30))},
        {"0001-01-01 00:00:00", at(1, 1, 1)},
        {"0001-01-01T00:30:00+01:00", at(0, 12, 31, hours(23) + minutes(30))},
        {"2026-02-29", std::nullopt},
        {"01.03.2026", std::nullopt},
        {"2026-03-01 25:00:00", std::nullopt},
        {"2026-03-01 10:00", std::nullopt},
        {"2026-03-01 10:00:00.", std::nullopt},
        {"2026-3-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sql_timestamp(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
