/*
 * Table tests for SqlBindValue::to_sql, comparing exact wire bytes and exact refusal texts. Each
 * row is a BindCase that check runs against a string with something already in it, so appending
 * and leaving the output alone are tested together. The three tests split the types into scalars,
 * numerics, and dates with timestamps. Expected bytes are spelled out or built by a local helper,
 * not taken from the encoder under test.
 */
#include "nodes/sql/sql_bind.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace kelm::pipeline::nodes::sql {
namespace {

using nlohmann::json;

// Takes ints so that values above 0x7F and zero bytes can be listed plainly; a C string literal
// converted to std::string would end at the first zero.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// One row of a table. A refusal text decides the case before `written` is looked at, so refused
// rows leave `written` as {}, and a row with neither expects SQL NULL.
struct BindCase {
    const char* type;
    json value;
    std::optional<std::string> written;  // none: SQL NULL
    std::string refusal = {};            // set: refused with this text
};

void check(const BindCase& c) {
    // The prefix shows that to_sql appends instead of overwriting, and that a refusal or a NULL
    // adds nothing.
    std::string out = "pre";
    auto r = SqlBindValue{c.value}.to_sql(c.type, out);
    // The rows share one loop, so the label with type and JSON value is what identifies a failing
    // one.
    const std::string label = std::string(c.type) + " " + c.value.dump();
    if (!c.refusal.empty()) {
        // A failed ASSERT returns from check alone, so the rows after it still run. It also guards
        // the next line, which reads the error and needs a failed result.
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error().message, c.refusal) << label;
        EXPECT_EQ(out, "pre") << label;
        return;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().message;
    if (!c.written) {
        EXPECT_EQ(*r, SqlBound::null) << label;
        EXPECT_EQ(out, "pre") << label;
        return;
    }
    EXPECT_EQ(*r, SqlBound::written) << label;
    EXPECT_EQ(out, "pre" + *c.written) << label;
}

// Rows sit in pairs around the limits: an int4 takes 3.0 but not 3.5, and a bool takes the integer
// 1 but not the float 1.0. The float4 rows refuse 3.4e39 and -1e-50, which fit a double alone, yet
// accept a given '-inf' and the smallest subnormal. The short uuid has 31 digits.
TEST(SqlBindValue, ScalarTypes) {
    const BindCase cases[] = {
        {"inet", nullptr, std::nullopt},
        {"int4", nullptr, std::nullopt},
        {"bool", " YES ", bytes({1})},
        {"bool", "f", bytes({0})},
        {"bool", 1, bytes({1})},
        {"bool", false, bytes({0})},
        {"bool", "off", {}, "a bool parameter: 'off' is not a boolean"},
        {"bool", 2, {}, "a bool parameter: 2 is not a boolean"},
        {"bool", 1.0, {}, "a bool parameter: 1.0 is not a boolean"},
        {"bool", json::array(), {}, "a bool parameter: [] is not a boolean"},
        {"int4", "42", bytes({0, 0, 0, 42})},
        {"int4", 3.0, bytes({0, 0, 0, 3})},
        {"int4", true, bytes({0, 0, 0, 1})},
        {"int4", -2, bytes({0xFF, 0xFF, 0xFF, 0xFE})},
        {"int4", 3.5, {}, "a int4 parameter: 3.5 is not a whole number"},
        {"int4", 3000000000LL, {}, "a int4 parameter: out of range for integer"},
        {"int4", "x1", {}, "a int4 parameter: 'x1' is not a whole number"},
        {"int2", 258, bytes({1, 2})},
        {"int2", 40000, {}, "a int2 parameter: out of range for smallint"},
        {"int8", "-1", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"float8", 1.5, bytes({0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"float4", "1.5", bytes({0x3F, 0xC0, 0, 0})},
        {"float8", true, {}, "a float8 parameter: true is not a number"},
        {"float4", "x", {}, "a float4 parameter: 'x' is not a number"},
        {"float4", 3.4e39, {}, "a float4 parameter: out of range for real"},
        {"float4", -1e-50, {}, "a float4 parameter: out of range for real"},
        {"float4", "-inf", bytes({0xFF, 0x80, 0, 0})},
        {"float4", 1.4e-45, bytes({0, 0, 0, 1})},
        {"text", 7, "7"},
        {"text", json{{"a", 1}}, R"({"a":1})"},
        {"varchar", " a ", " a "},
        {"unknown", true, "true"},
        {"json", "abc", R"("abc")"},
        {"jsonb", "abc", "\x01\"abc\""},
        {"jsonb", json::array({1}), "\x01[1]"},
        {"uuid", "123E4567-E89B-12D3-A456-426614174000",
         bytes({0x12, 0x3E, 0x45, 0x67, 0xE8, 0x9B, 0x12, 0xD3, 0xA4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00})},
        {"uuid",
         "123e4567e89b12d3a45642661417400",
         {},
         "a uuid parameter: '123e4567e89b12d3a45642661417400' is not a UUID"},
        {"inet",
         "10.0.0.1",
         {},
         "a inet parameter: this type is not supported as a bound value: cast it in the SQL, e.g. ${x}::text::inet"},
        {"bytea",
         "x",
         {},
         "a bytea parameter: this type is not supported as a bound value: cast it in the SQL, e.g. ${x}::text::bytea"},
    };
    for (const auto& c : cases) check(c);
}

// To read a row, take '00123456.7': 3 groups, weight 1, sign 0, scale 1, then 12, 3456 (0x0D80)
// and 7000 (0x1B58). In '-0.50' the weight is -1 (0xFF 0xFF), the sign 0x4000 and the single group
// 5000 (0x1388), while the scale stays 2.
TEST(SqlBindValue, Numeric) {
    // digit count, weight, sign, scale, digits: all 16-bit big-endian.
    const BindCase cases[] = {
        {"numeric", "-0.50", bytes({0, 1, 0xFF, 0xFF, 0x40, 0, 0, 2, 0x13, 0x88})},
        {"numeric", "NaN", bytes({0, 0, 0, 0, 0xC0, 0, 0, 0})},
        {"numeric", "-nan", bytes({0, 0, 0, 0, 0xC0, 0, 0, 0})},
        {"numeric", "0.000", bytes({0, 0, 0, 0, 0, 0, 0, 3})},
        {"numeric", "-0", bytes({0, 0, 0, 0, 0, 0, 0, 0})},
        {"numeric", "12", bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 12})},
        {"numeric", 12.5, bytes({0, 2, 0, 0, 0, 0, 0, 1, 0, 12, 0x13, 0x88})},
        {"numeric", "00123456.7", bytes({0, 3, 0, 1, 0, 0, 0, 1, 0, 12, 0x0D, 0x80, 0x1B, 0x58})},
        {"numeric", "10000", bytes({0, 1, 0, 1, 0, 0, 0, 0, 0, 1})},
        {"numeric", "0.00001", bytes({0, 1, 0xFF, 0xFE, 0, 0, 0, 5, 0x03, 0xE8})},
        {"numeric", "1e3", {}, "a numeric parameter: '1e3' is not a plain decimal (no exponent)"},
        {"numeric", "1.2.3", {}, "a numeric parameter: '1.2.3' is not a decimal number"},
        {"numeric", ".", {}, "a numeric parameter: '.' is not a decimal number"},
        {"numeric", "abc", {}, "a numeric parameter: 'abc' is not a decimal number"},
        // The letter e anywhere counts as an exponent, also in a word.
        {"numeric", true, {}, "a numeric parameter: 'true' is not a plain decimal (no exponent)"},
    };
    for (const auto& c : cases) check(c);
}

// Rows with an offset expect the UTC instant, so 12:00 at +02:00 is ten hours into the day. The
// date row at 23:30-02:00 expects 0x22B8, which is 8888, because the UTC day is the next one. The
// day before 2000-01-01 checks that counts go negative.
TEST(SqlBindValue, DatesAndTimes) {
    // 2024-05-01 is day 8887 after 2000-01-01.
    const std::int64_t day = 8887LL * 86400 * 1000000;
    // Writes the eight big-endian bytes on its own, without put_be, so a mistake in the encoder's
    // byte order would not cancel out. The cast to unsigned keeps the shift well defined for the
    // negative count.
    const auto micros = [](std::int64_t v) {
        std::string out;
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> s) & 0xFF));
        return out;
    };
    const std::int64_t hour = 3600LL * 1000000;
    const BindCase cases[] = {
        {"timestamptz", "2024-05-01T12:00:00+02:00", micros(day + 10 * hour)},
        {"timestamptz", "2024-05-01 12:00:00", micros(day + 12 * hour)},
        {"timestamptz", "2024-05-01", micros(day)},
        {"timestamp", "2024-05-01T12:00:00.25", micros(day + 12 * hour + 250000)},
        {"timestamp", "1999-12-31", micros(-86400LL * 1000000)},
        {"date", "2024-05-01T23:30:00-02:00", bytes({0, 0, 0x22, 0xB8})},
        {"date", "2000-01-01", bytes({0, 0, 0, 0})},
        // A leap second, as the service writes one, is the next second's start.
        {"timestamptz", "2024-04-30T23:59:60Z", micros(day)},
        {"timestamptz", "2024-05-01T06:59:60+07:00", micros(day)},
        {"timestamp", "2024-04-30 23:59:60.5", micros(day + 500000)},
        {"timestamptz",
         "2024-04-30T23:59:61Z",
         {},
         "a timestamptz parameter: '2024-04-30T23:59:61Z' is not an RFC 3339 timestamp"},
        {"timestamptz", "01.05.2024", {}, "a timestamptz parameter: '01.05.2024' is not an RFC 3339 timestamp"},
        {"timestamp", "noon", {}, "a timestamp parameter: 'noon' is not a timestamp"},
        {"date", 5, {}, "a date parameter: '5' is not a date (YYYY-MM-DD)"},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
