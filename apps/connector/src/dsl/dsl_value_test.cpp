/*
 * Pins how DSL values coerce and compare, mostly through tables of inputs and expected results:
 * truth, text form, reading as a number, and the comparison operators. Rows are built with the
 * `DslValue` factories or given as plain text, run through one function in a loop, and labelled
 * with their own text so that a failing row can be found. The comparisons go through
 * `dsl_eval_binary`, whose result is first checked for success and then asked for its truth.
 */
#include "dsl/dsl_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelm::dsl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Unequal to itself, so the tables can hold it only where the outcome is a truth or a text, not
// where the number itself is compared.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Truth of a text looks at its length and not at its meaning: `str("0")` is true although `num(0)`
// is false, and `str("false")` is true although `boolean(false)` is not.
TEST(DslValue, TruthOfEachKind) {
    const struct {
        DslValue value;
        bool truth;
    } cases[] = {
        {DslValue::num(0), false},         {DslValue::num(-0.0), false},   {DslValue::num(0.5), true},
        {DslValue::num(kNaN), true},       {DslValue::num(-kInf), true},   {DslValue::str(""), false},
        {DslValue::str("0"), true},        {DslValue::str("false"), true}, {DslValue::boolean(true), true},
        {DslValue::boolean(false), false}, {DslValue::null(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.truth(), c.truth) << c.value.to_text();
}

// Numbers print in plain decimals without an exponent, so 1e21 becomes a 1 with 21 zeros and 1e-7
// becomes 0.0000001. A whole number gets no fraction, and minus zero keeps its sign.
TEST(DslValue, TextForms) {
    const struct {
        DslValue value;
        const char* text;
    } cases[] = {
        {DslValue::num(3), "3"},
        {DslValue::num(2.5), "2.5"},
        {DslValue::num(0.0000001), "0.0000001"},
        {DslValue::num(1e21), "1000000000000000000000"},
        {DslValue::num(-0.0), "-0"},
        {DslValue::num(kNaN), "NaN"},
        {DslValue::num(kInf), "inf"},
        {DslValue::num(-kInf), "-inf"},
        {DslValue::str("as is "), "as is "},
        {DslValue::boolean(false), "false"},
        {DslValue::null(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.to_text(), c.text);
}

// What a text reads as when a side must be a number: the whole text, no
// blanks; none means "does not read".
TEST(DslValue, ReadingTextAsANumber) {
    const struct {
        const char* text;
        // Zero and no value are different outcomes: "1e-400" reads as 0, while "" does not read.
        // The long row of zeros underflows in the same way without using an exponent.
        std::optional<double> number;
    } cases[] = {
        {"1", 1},
        {"+1", 1},
        {"-1.5", -1.5},
        {".5", 0.5},
        {"5.", 5},
        {"007", 7},
        {"1e3", 1000},
        {"1E-2", 0.01},
        {"2.5e+1", 25},
        {"-.5e1", -5},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"+INF", kInf},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000001",
         0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {"-.", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinite", std::nullopt},
        {"1_000", std::nullopt},
        {"++1", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = dsl_read_number(c.text);
        // Comparing presence first makes the next line's `*c.number` valid: once this passes, a
        // value in `got` means the row has one too. A mismatch ends the test, leaving the later
        // rows unchecked.
        ASSERT_EQ(got.has_value(), c.number.has_value()) << c.text;
        // Exact equality without a tolerance, so "1E-2" must give the same double as the literal
        // 0.01.
        if (got) EXPECT_EQ(*got, *c.number) << c.text;
    }
    // Kept out of the table because `EXPECT_EQ` on two NaNs fails even when the reading is right.
    for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
        const auto got = dsl_read_number(nan);
        ASSERT_TRUE(got) << nan;
        EXPECT_TRUE(std::isnan(*got)) << nan;
    }
}

// Texts that read as numbers compare as numbers, and two that read as one
// double (long serials, pallet codes past 2^53) by their exact decimals.
TEST(DslValue, NumericTextsCompareByTheirExactDecimals) {
    const auto text = [](const char* t) { return DslValue::str(t); };
    // Near 3.4e17 neighbouring doubles are 64 apart, so the texts ending in 17 and 18 both round
    // to 340123450000000000 and only their digits tell them apart. In the last row one side is
    // already a double and has lost those digits, so the two sides are equal.
    const struct {
        DslValue left;
        DslOp op;
        DslValue right;
        bool holds;
    } cases[] = {
        {text("340123450000000017"), DslOp::Eq, text("340123450000000018"), false},
        {text("340123450000000017"), DslOp::Ne, text("340123450000000018"), true},
        {text("340123450000000017"), DslOp::Lt, text("340123450000000018"), true},
        {text("340123450000000018"), DslOp::Gt, text("340123450000000017"), true},
        {text("9007199254740993"), DslOp::Eq, text("9007199254740992"), false},
        {text("-9007199254740993"), DslOp::Lt, text("-9007199254740992"), true},
        {text("01"), DslOp::Eq, text("1"), true},
        {text("1e3"), DslOp::Eq, text("1000"), true},
        {text("0.50"), DslOp::Eq, text(".5"), true},
        {text("-0"), DslOp::Eq, text("0.0"), true},
        {text("10"), DslOp::Gt, text("9"), true},
        {text("2"), DslOp::Ge, text("2.000"), true},
        {text("340123450000000017"), DslOp::Eq, DslValue::num(340123450000000018.0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.to_text() + " " + std::to_string(static_cast<int>(c.op)) + " " + c.right.to_text());
        auto got = dsl_eval_binary(c.op, c.left, c.right);
        // Says only that the evaluation succeeded; a comparison that does not hold still passes
        // here and is judged by its truth on the next line.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->truth(), c.holds);
    }
}

// An empty optional never equals a double, so the `EXPECT_EQ` lines also require that a number was
// read. "12a" gives nothing rather than its prefix 12, and null is not taken as 0.
TEST(DslValue, NumbersOfEachKind) {
    EXPECT_EQ(DslValue::boolean(true).to_number(), 1.0);
    EXPECT_EQ(DslValue::boolean(false).to_number(), 0.0);
    EXPECT_EQ(DslValue::str("12").to_number(), 12.0);
    EXPECT_FALSE(DslValue::str("12a").to_number());
    EXPECT_FALSE(DslValue::null().to_number());
}

}  // namespace
}  // namespace kelm::dsl
