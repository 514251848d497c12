/*
 * Checks that JSON texts, integers and floats are read as exact micro-unit counts, and that the
 * two writers and the currency-code reader give the expected texts. Most tests walk a table and
 * attach the input to each check, so a failing row names itself and the later rows still run. Many
 * rows sit in pairs on either side of a limit or a rounding half, where a small change in the
 * arithmetic would show first. Further tests compare two ways of reaching the same amount instead
 * of a fixed number.
 */
#include "flow/values/amount.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::values {
namespace {

using nlohmann::json;

// Has the reader's own result type, so a refusal can stand in the same table column as an amount.
constexpr std::optional<std::int64_t> kNone = std::nullopt;

TEST(AmountToMicro, ReadsDecimalTexts) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    // The rows around the upper limit are refused at different steps: 9223372036854.775808 when
    // the fraction is added, 9223372036855 when the units are scaled, and the twenty nines already
    // when the digits are read.
    const Case cases[] = {
        {"125000.50", 125'000'500'000},
        {" -0.5 ", -500'000},
        {"\u3000-0.5\t", -500'000},  // trimmed of Unicode white space
        {"+.5", 500'000},
        {"5.", 5'000'000},
        {".5", 500'000},
        {"-.000001", -1},
        {"007", 7'000'000},
        {"0", 0},
        {"-0", 0},
        {"12.3456785", 12'345'679},    // the seventh decimal 5 rounds up
        {"12.34567849", 12'345'678},   // 4 does not
        {"-12.3456785", -12'345'679},  // halves away from zero
        {"0.0000005", 1},
        {"0.0000004999", 0},
        {"1.1234569999", 1'123'457},  // digits after the seventh are ignored
        {"9223372036854", 9'223'372'036'854'000'000},
        {"9223372036854.775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854.775808", kNone},
        {"9223372036855", kNone},
        {"99999999999999999999", kNone},
        {"1,000.00", kNone},
        {"1 000", kNone},
        {"1e3", kNone},
        {"--1", kNone},
        {"+-1", kNone},
        {"1.2.3", kNone},
        {"", kNone},
        {"   ", kNone},
        {"-", kNone},
        {"+", kNone},
        {".", kNone},
        {"-.", kNone},
        {"1.-5", kNone},
        {"\xd9\xa1", kNone},  // ARABIC-INDIC DIGIT ONE
        {"0x10", kNone},
        {"abc", kNone},
    };
    // The text is wrapped as a JSON string and not parsed as JSON, so that inputs such as "0x10"
    // or "+.5" reach the text reader.
    for (const auto& c : cases) EXPECT_EQ(amount_to_micro(json(std::string(c.text))), c.expected) << c.text;
}

// The JSON library holds signed and unsigned integers as different types, and amount_to_micro has
// a branch for each, so the limit is tested in both.
TEST(AmountToMicro, ReadsIntegersWithAnOverflowCheck) {
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    };
    // 9223372036854 units make 9223372036854000000 micro-units, just under the signed maximum of
    // 9223372036854775807; one unit more exceeds it.
    const Case cases[] = {
        {json(125000), 125'000'000'000},
        {json(-3), -3'000'000},
        {json(0), 0},
        {json(std::int64_t{9'223'372'036'854}), 9'223'372'036'854'000'000},
        {json(std::uint64_t{9'223'372'036'854}), 9'223'372'036'854'000'000},
        {json(std::int64_t{9'223'372'036'855}), kNone},
        {json(std::uint64_t{9'223'372'036'855}), kNone},
        {json(std::int64_t{-9'223'372'036'854}), -9'223'372'036'854'000'000},
        {json(std::int64_t{-9'223'372'036'855}), kNone},
        {json(std::uint64_t{9'223'372'036'854'775'808u}), kNone},  // above the signed range
        {json(std::numeric_limits<std::int64_t>::min()), kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(amount_to_micro(c.value), c.expected) << c.value.dump();
    // The parser stores a non-negative integer as unsigned, so these two take the unsigned branch,
    // as numbers in received JSON do.
    EXPECT_EQ(amount_to_micro(json::parse("9223372036854")), 9'223'372'036'854'000'000);
    EXPECT_EQ(amount_to_micro(json::parse("9223372036855")), kNone);
}

TEST(AmountToMicro, ReadsFloatsBelowNineTrillion) {
    struct Case {
        double value;
        std::optional<std::int64_t> expected;
    };
    // 0.0000005 is written out as that same decimal, and its seventh place, a 5, rounds up to one
    // micro-unit. 9e12 is refused because the bound is strict, although the same figure as an
    // integer would fit.
    const Case cases[] = {
        {0.1, 100'000},
        {125000.5, 125'000'500'000},
        {-0.5, -500'000},
        {0.0000005, 1},  // half a micro-unit rounds away from zero
        {-0.0000005, -1},
        {1.0000005, 1'000'001},
        // Exact doubles whose product with a million is no double: the
        // result is that product, not the double nearest it.
        {8'999'999'999'999.5, 8'999'999'999'999'500'000},
        {-8'999'999'999'999.5, -8'999'999'999'999'500'000},
        {5'000'000'000'001.0, 5'000'000'000'001'000'000},
        {7'777'777'777'777.25, 7'777'777'777'777'250'000},
        {1'234'567'890'123.0, 1'234'567'890'123'000'000},
        {9e12, kNone},
        {-9e12, kNone},
        {1e300, kNone},
        {std::numeric_limits<double>::quiet_NaN(), kNone},
        {std::numeric_limits<double>::infinity(), kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(amount_to_micro(json(c.value)), c.expected) << c.value;
}

// A figure sent as a JSON number and the same figure sent as text are one
// amount, however far the number's double lies from the decimal written.
TEST(AmountToMicro, ANumberAndTheSameFigureAsTextAgree) {
    // Scaling the double itself would fail here: 25000000000.10 is held as 25000000000.0999984...,
    // which would round to a fraction of 099998 and not 100000.
    for (const char* figure : {"25000000000.10", "99999999999.99", "4503599627370.49", "8999999999999.99", "1250.10",
                               "-25000000000.10", "0.0000005", "5e-324"}) {
        SCOPED_TRACE(figure);
        const auto as_number = amount_to_micro(json::parse(figure));
        // Without this, two refusals would compare equal and the test would pass with no amount
        // read.
        ASSERT_TRUE(as_number.has_value());
        // The text reader takes no exponent, so this figure has no text form to compare with as it
        // stands. It is far below half a micro-unit, so the matching amount is zero.
        const std::string text = std::string(figure) == "5e-324" ? "0" : figure;
        EXPECT_EQ(as_number, amount_to_micro(json(text)));
    }
}

TEST(AmountToMicro, OtherValuesAreNoAmount) {
    // An object is refused even when it has a member called "amount", since the reader does not
    // look inside containers.
    for (const char* text : {"true", "false", "null", "[1]", "[]", R"({"amount": 1})"})
        EXPECT_EQ(amount_to_micro(json::parse(text)), kNone) << text;
}

TEST(MicroToText, WritesTheShortestDecimal) {
    struct Case {
        std::int64_t micro;
        std::string_view expected;
    };
    // The last row needs the unsigned magnitude: negating the minimum as a signed value would
    // overflow.
    const Case cases[] = {
        {125'000'500'000, "125000.5"},
        {125'000'000'000, "125000"},
        {-500'000, "-0.5"},
        {1, "0.000001"},
        {-1, "-0.000001"},
        {0, "0"},
        {1'500'000, "1.5"},
        {10'000'000, "10"},
        {1'010'000, "1.01"},
        {123'456'789, "123.456789"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854.775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(micro_to_text(c.micro), c.expected) << c.micro;
}

// Halves go away from zero whatever a binary fraction of them would be.
TEST(MicroToText, CentsRoundHalvesAwayFromZero) {
    struct Case {
        std::int64_t micro;
        std::string_view expected;
    };
    // As doubles, 1.005 and 2.675 lie slightly below the half and would round down to 1.00 and
    // 2.67. The rows at -4999 and -5000 mark where the minus sign begins to appear.
    const Case cases[] = {
        {1'005'000, "1.01"},
        {2'675'000, "2.68"},
        {125'000, "0.13"},
        {375'000, "0.38"},
        {-1'005'000, "-1.01"},
        {1'004'999, "1.00"},
        {4'999, "0.00"},
        {-4'999, "0.00"},
        {-5'000, "-0.01"},
        {0, "0.00"},
        {1'234'565'000, "1234.57"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854.78"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854.78"},
    };
    for (const auto& c : cases) EXPECT_EQ(micro_to_cents_text(c.micro), c.expected) << c.micro;
}

TEST(MicroToText, ReadsBackToTheSameAmount) {
    // The minimum is left out because it does not read back: its text ends in .775808, which the
    // reader refuses with either sign.
    for (const std::int64_t micro :
         {std::int64_t{1}, std::int64_t{-999'999}, std::int64_t{12'345'679}, std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(amount_to_micro(json(micro_to_text(micro))), micro) << micro;
}

TEST(NormalizeCurrencyCode, TakesExactlyThreeAsciiLetters) {
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    // Trimming comes before the length check, so " usd " passes with its five bytes, while the
    // blank inside "U SD" stays and makes it four.
    const Case cases[] = {
        {"USD", "USD"},
        {" usd ", "USD"},
        {"\u00a0eUr\t", "EUR"},  // trimmed of Unicode white space
        {"", std::nullopt},
        {"US", std::nullopt},
        {"EURO", std::nullopt},
        {"U$D", std::nullopt},
        {"840", std::nullopt},
        {"U SD", std::nullopt},
        // Three bytes that are not three ASCII letters.
        {"\u00e9a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_currency_code(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kelm::pipeline::values
