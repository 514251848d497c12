/*
 * Pins the exact text canonical_json writes for parsed values and shows that canonical_sha256_hex
 * depends on the values, not on the layout they came in. Most cases go through canonical_of, which
 * parses a text and returns its canonical form for comparison with a literal. The load of
 * installed packages compares such a digest with the one recorded at install, so a changed
 * expectation here means digests already stored may stop matching.
 */
#include "packages/canonical_json.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"

namespace kelm::packages {
namespace {

// A text that does not parse fails the test without stopping it, and the empty result avoids
// reading a missing value.
std::string canonical_of(std::string_view text) {
    auto value = core::parse_json_text(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? canonical_json(*value) : std::string();
}

TEST(CanonicalJson, SortsKeysByBytesAtEveryDepthAndKeepsArrayOrder) {
    EXPECT_EQ(canonical_of(R"({"b": 1, "a": {"y": 2, "x": 3}, "B": [3, 1, 2], "aa": null})"),
              R"({"B":[3,1,2],"a":{"x":3,"y":2},"aa":null,"b":1})");
}

TEST(CanonicalJson, EscapesOnlyQuoteBackslashAndControlCharacters) {
    EXPECT_EQ(canonical_of(R"(["\t\n\u0001\u007f\u00e9/\"\\\b\f\r\u0041"])"),
              "[\"\\t\\n\\u0001\x7f\xc3\xa9/\\\"\\\\\\b\\f\\rA\"]");
}

TEST(CanonicalJson, WritesNumbersByTheirParsedValue) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    // 100 stays an integer while 1E2 is a float and keeps ".0". 18446744073709551615 is the
    // largest unsigned 64-bit value, so one more falls back to a rounded double.
    const Case cases[] = {
        {"100", "100"},
        {"1E2", "100.0"},
        {"1.50", "1.5"},
        {"-0", "-0.0"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"1.5e-7", "1.5e-7"},
        {"123456789012345678901.0", "1.2345678901234568e+20"},
        {"true", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_of(c.text), c.canonical) << c.text;
}

TEST(CanonicalJson, RepeatedKeyKeepsItsLastValue) {
    EXPECT_EQ(canonical_of(R"({"a": 1, "a": 2})"), R"({"a":2})");
}

TEST(CanonicalJson, DigestIgnoresLayout) {
    auto a = core::parse_json_text(R"({"b": [1.50, "x"], "a": 1})");
    auto b = core::parse_json_text("{\n  \"a\": 1,\n  \"b\": [1.5, \"\\u0078\"]\n}");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(canonical_sha256_hex(*a), canonical_sha256_hex(*b));
    EXPECT_EQ(canonical_sha256_hex(*a).size(), 64u);
}

}  // namespace
}  // namespace kelm::packages
