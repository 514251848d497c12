/*
 * Feeds scalar texts to resolve_plain_scalar and resolve_tagged_scalar and compares the resulting
 * kind and value with table rows. A ScalarType keeps its value in different fields depending on
 * its kind, so value_of first renders it as one short string, and a single table can cover
 * booleans, integers, floats and integers beyond 64 bits. Separate tests pin what the tables leave
 * out: the nearest float kept for an out-of-range integer, and the exact wording of the mismatch
 * error.
 */
#include "core/yaml_scalar.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

// Null and string rows leave `value` empty, since value_of gives no text for those kinds; integers
// beyond the 64-bit ranges expect "range".
struct PlainCase {
    std::string text;
    ValueKind kind;
    // Expected value, as text: "true"/"false", "u:N", "i:N", "f:X", or "".
    std::string value;
};

// The prefix records which Number kind was chosen, so a row checks the representation along with
// the digits: 123 held as u64 gives "u:123" and would not match "i:123".
std::string value_of(const ScalarType& t) {
    switch (t.kind) {
        case ValueKind::boolean: return t.boolean ? "true" : "false";
        case ValueKind::integer:
        case ValueKind::floating:
            // Tested before the number is looked at, because `number` then holds a rounded float;
            // 18446744073709551616 would otherwise print as "f:..." although its kind is integer.
            if (t.out_of_range) return "range";
            switch (t.number.kind) {
                case Number::Kind::u64: return "u:" + std::to_string(t.number.u);
                case Number::Kind::i64: return "i:" + std::to_string(t.number.i);
                case Number::Kind::f64:
                    // NaN and the infinities get fixed words, so that the rows do not depend on
                    // how the standard library spells them.
                    if (std::isnan(t.number.f)) return "f:nan";
                    if (std::isinf(t.number.f)) return t.number.f > 0 ? "f:inf" : "f:-inf";
                    // std::to_string prints six decimals, which is why 1.5 stands in the tables as
                    // "f:1.500000".
                    return "f:" + std::to_string(t.number.f);
            }
            // Reached only when the number's kind is none of the three above; no row expects "?",
            // so the comparison then fails.
            return "?";
        default: return "";
    }
}

// Accepted spellings stand beside near misses, and limits come in pairs: 18446744073709551615
// still fits u64 and one more is "range"; -9223372036854775808 fits i64 and one less is "range". A
// leading zero does not mean octal, so 017 is 17 while 0o17 is 1*8+7 = 15. A float too large for a
// double, such as 1e400, becomes infinity and not "range".
TEST(YamlPlainScalar, CoreSchemaTable) {
    const PlainCase cases[] = {
        // null
        {"null", ValueKind::null, ""},
        {"Null", ValueKind::null, ""},
        {"NULL", ValueKind::null, ""},
        {"~", ValueKind::null, ""},
        {"", ValueKind::null, ""},
        {"nULL", ValueKind::string, ""},
        {"nil", ValueKind::string, ""},
        // booleans: only the six spellings; YAML 1.1 words stay text
        {"true", ValueKind::boolean, "true"},
        {"True", ValueKind::boolean, "true"},
        {"TRUE", ValueKind::boolean, "true"},
        {"false", ValueKind::boolean, "false"},
        {"False", ValueKind::boolean, "false"},
        {"FALSE", ValueKind::boolean, "false"},
        {"tRUE", ValueKind::string, ""},
        {"yes", ValueKind::string, ""},
        {"Yes", ValueKind::string, ""},
        {"no", ValueKind::string, ""},
        {"on", ValueKind::string, ""},
        {"off", ValueKind::string, ""},
        {"y", ValueKind::string, ""},
        // decimal integers: non-negative as u64, negative as i64
        {"0", ValueKind::integer, "u:0"},
        {"123", ValueKind::integer, "u:123"},
        {"+12", ValueKind::integer, "u:12"},
        {"-0", ValueKind::integer, "u:0"},
        {"-5", ValueKind::integer, "i:-5"},
        {"007", ValueKind::integer, "u:7"},
        {"18446744073709551615", ValueKind::integer, "u:18446744073709551615"},
        {"-9223372036854775808", ValueKind::integer, "i:-9223372036854775808"},
        {"18446744073709551616", ValueKind::integer, "range"},
        {"99999999999999999999", ValueKind::integer, "range"},
        {"-9223372036854775809", ValueKind::integer, "range"},
        {"1_000", ValueKind::string, ""},
        {"+", ValueKind::string, ""},
        {"-", ValueKind::string, ""},
        // octal and hexadecimal: no sign, lower-case prefix only
        {"0o17", ValueKind::integer, "u:15"},
        {"0o", ValueKind::string, ""},
        {"0o8", ValueKind::string, ""},
        {"0O17", ValueKind::string, ""},
        {"-0o17", ValueKind::string, ""},
        {"0x1F", ValueKind::integer, "u:31"},
        {"0xff", ValueKind::integer, "u:255"},
        {"0xFFFFFFFFFFFFFFFF", ValueKind::integer, "u:18446744073709551615"},
        {"0x10000000000000000", ValueKind::integer, "range"},
        {"0x", ValueKind::string, ""},
        {"0X1F", ValueKind::string, ""},
        {"0x1G", ValueKind::string, ""},
        {"+0x1", ValueKind::string, ""},
        {"017", ValueKind::integer, "u:17"},
        // floats
        {"1.5", ValueKind::floating, "f:1.500000"},
        {"-1.5", ValueKind::floating, "f:-1.500000"},
        {"+.5", ValueKind::floating, "f:0.500000"},
        {".5", ValueKind::floating, "f:0.500000"},
        {"1.", ValueKind::floating, "f:1.000000"},
        {"1e3", ValueKind::floating, "f:1000.000000"},
        {"1E+3", ValueKind::floating, "f:1000.000000"},
        {"2.5e-1", ValueKind::floating, "f:0.250000"},
        {"1e400", ValueKind::floating, "f:inf"},
        {"-1e400", ValueKind::floating, "f:-inf"},
        {".", ValueKind::string, ""},
        {"1e", ValueKind::string, ""},
        {"e3", ValueKind::string, ""},
        {".e3", ValueKind::string, ""},
        {"1.2.3", ValueKind::string, ""},
        {"1,5", ValueKind::string, ""},
        {".inf", ValueKind::floating, "f:inf"},
        {".Inf", ValueKind::floating, "f:inf"},
        {"+.INF", ValueKind::floating, "f:inf"},
        {"-.inf", ValueKind::floating, "f:-inf"},
        {".iNf", ValueKind::string, ""},
        {"inf", ValueKind::string, ""},
        {"infinity", ValueKind::string, ""},
        {".nan", ValueKind::floating, "f:nan"},
        {".NaN", ValueKind::floating, "f:nan"},
        {".NAN", ValueKind::floating, "f:nan"},
        {"-.nan", ValueKind::string, ""},
        {"nan", ValueKind::string, ""},
        // text
        {"7d", ValueKind::string, ""},
        {"hello world", ValueKind::string, ""},
        {" 1", ValueKind::string, ""},
    };
    for (const auto& c : cases) {
        // The brackets make empty text and the leading blank of " 1" visible in a failure message.
        SCOPED_TRACE("text: [" + c.text + "]");
        ScalarType t = resolve_plain_scalar(c.text);
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(value_of(t), c.value);
    }
}

// The text is 10^20 - 1. Doubles of that size lie 16384 apart, so the nearest one is exactly 1e20.
TEST(YamlPlainScalar, OutOfRangeIntegerKeepsNearestFloat) {
    ScalarType t = resolve_plain_scalar("99999999999999999999");
    ASSERT_TRUE(t.out_of_range);
    EXPECT_DOUBLE_EQ(t.number.as_f64(), 1e20);
    // A negative integer is measured against the lower limit of i64, and its float must keep the
    // sign.
    t = resolve_plain_scalar("-99999999999999999999");
    ASSERT_TRUE(t.out_of_range);
    EXPECT_DOUBLE_EQ(t.number.as_f64(), -1e20);
}

// `kind` and `value` count only when `ok` is true; rows that must fail carry null and "" as
// filler.
struct TaggedCase {
    StandardTag tag;
    std::string text;
    bool ok;
    ValueKind kind;
    std::string value;
};

// The same text can fit several tags with different results: 0x10 is the integer 16 under int_ and
// the float 16.0 under float_, and empty text fits str and null but not int_.
TEST(YamlTaggedScalar, StandardTagsForceTheKind) {
    const TaggedCase cases[] = {
        {StandardTag::str, "123", true, ValueKind::string, ""},
        {StandardTag::str, "true", true, ValueKind::string, ""},
        {StandardTag::str, "", true, ValueKind::string, ""},
        {StandardTag::str, "~", true, ValueKind::string, ""},
        {StandardTag::int_, "42", true, ValueKind::integer, "u:42"},
        {StandardTag::int_, "-42", true, ValueKind::integer, "i:-42"},
        {StandardTag::int_, "0x10", true, ValueKind::integer, "u:16"},
        {StandardTag::int_, "1.5", false, ValueKind::null, ""},
        {StandardTag::int_, "abc", false, ValueKind::null, ""},
        {StandardTag::int_, "", false, ValueKind::null, ""},
        {StandardTag::float_, "1.5", true, ValueKind::floating, "f:1.500000"},
        {StandardTag::float_, "3", true, ValueKind::floating, "f:3.000000"},
        {StandardTag::float_, "0x10", true, ValueKind::floating, "f:16.000000"},
        {StandardTag::float_, "-.inf", true, ValueKind::floating, "f:-inf"},
        {StandardTag::float_, "x", false, ValueKind::null, ""},
        {StandardTag::bool_, "True", true, ValueKind::boolean, "true"},
        {StandardTag::bool_, "yes", false, ValueKind::null, ""},
        {StandardTag::bool_, "1", false, ValueKind::null, ""},
        {StandardTag::null, "", true, ValueKind::null, ""},
        {StandardTag::null, "~", true, ValueKind::null, ""},
        {StandardTag::null, "0", false, ValueKind::null, ""},
    };
    for (const auto& c : cases) {
        // A scoped enum does not convert to a number by itself, so the trace shows the tag's
        // position in StandardTag, with str as 0.
        SCOPED_TRACE("text: [" + c.text + "] tag " + std::to_string(static_cast<int>(c.tag)));
        auto t = resolve_tagged_scalar(c.tag, c.text);
        // An ASSERT, because the lines below dereference `t` and need a value to be there.
        ASSERT_EQ(t.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(t->kind, c.kind);
        EXPECT_EQ(value_of(*t), c.value);
    }
}

// The message ends without a position, since the function sees only text; YamlSource reports the
// same words followed by the line and column.
TEST(YamlTaggedScalar, MismatchNamesTextAndTag) {
    auto t = resolve_tagged_scalar(StandardTag::int_, "abc");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "invalid value: string \"abc\", expected a value fitting !!int");
}

}  // namespace
}  // namespace kelm::core
