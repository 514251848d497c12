/*
 * Pins the exact spelling of scalars as text and the order in which credentials are masked. The
 * scalar tests cover values built in code as well as values parsed from JSON text, because parsing
 * decides whether a number is an integer or a float. The masking tests first work with given
 * values alone, then together with the secret registry, which is shared state and is therefore put
 * back at the end of the test.
 */
#include "flow/values/text_form.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::values {
namespace {

using nlohmann::json;

// The marker keeps "no text" apart from the empty string, which is a valid text.
std::string text_of(const json& v) {
    const auto t = scalar_to_text(v);
    return t ? *t : "<none>";
}

TEST(ScalarToText, WritesEachScalarKind) {
    struct Case {
        json value;
        std::string_view expected;
    };
    // The float rows mark where the spelling changes: 1e15 is written out while 1e16 takes an
    // exponent, and 0.00001 is written out while 1e-6 takes one. Whole floats keep ".0", which
    // tells 1.0 from the integer 1. The smallest signed integer is written as a subtraction
    // because its digits without the sign do not fit the signed type.
    const Case cases[] = {
        {json(true), "true"},
        {json(false), "false"},
        {json("plain \"quoted\" \n text "), "plain \"quoted\" \n text "},  // no quotes, no escaping, no trimming
        {json(""), ""},
        {json(1), "1"},
        {json(1.0), "1.0"},
        {json(-3), "-3"},
        {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {json(1e16), "1e+16"},
        {json(1.5e20), "1.5e+20"},
        {json(1e-6), "1e-6"},
        {json(0.00001), "0.00001"},
        {json(0.5), "0.5"},
        {json(100.0), "100.0"},
        {json(125000.5), "125000.5"},
        {json(1e15), "1000000000000000.0"},
        {json(0.0), "0.0"},
        {json(-0.0), "-0.0"},
        {json(0.1), "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.expected) << c.value.dump();
}

// The parser makes a float of any number with a fraction or an exponent, so "1e3" comes back as
// "1000.0" and not as "1000".
TEST(ScalarToText, NumbersReadFromTextKeepTheirForm) {
    EXPECT_EQ(text_of(json::parse("1")), "1");
    EXPECT_EQ(text_of(json::parse("1.0")), "1.0");
    EXPECT_EQ(text_of(json::parse("1e3")), "1000.0");
    EXPECT_EQ(text_of(json::parse("-42")), "-42");
}

TEST(ScalarToText, NullArraysAndObjectsHaveNoText) {
    for (const char* text : {"null", "[]", "[1]", "{}", R"({"a":1})"})
        EXPECT_FALSE(scalar_to_text(json::parse(text)).has_value()) << text;
    // An empty string has a text of length zero, which callers must not confuse with having none.
    EXPECT_TRUE(scalar_to_text(json("")).has_value());
}

TEST(RedactWithValues, MasksGivenValuesLongerThanThreeBytes) {
    struct Case {
        std::string_view text;
        std::vector<std::string> values;
        std::string_view expected;
    };
    // Eight letters hold two separate matches of "aaaa", hence six asterisks. In the last row the
    // value "****" is long enough to be searched for, but the text has only three asterisks in a
    // row.
    const Case cases[] = {
        {"user abc failed abc", {"abc"}, "user abc failed abc"},  // 3 bytes stay
        {"pw abcd then abcd again", {"abcd"}, "pw *** then *** again"},
        {"nothing to hide", {"abcd", "efgh"}, "nothing to hide"},
        {"aaaaaaaa", {"aaaa"}, "******"},  // left to right, without overlap
        {"aaaaa", {"aaaa"}, "***a"},
        // The second value only occurs inside the first: gone once it is masked.
        {"token longsecret here", {"longsecret", "secret"}, "token *** here"},
        // In the other order the shorter value is masked first, then the rest no longer matches.
        {"token longsecret here", {"secret", "longsecret"}, "token long*** here"},
        {"x", {}, "x"},
        {"", {"abcd"}, ""},
        {"a *** b", {"****"}, "a *** b"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_with_values(std::string(c.text), c.values), c.expected) << c.text;
}

// The registry outlives a single test, so the secret is removed again at the end. The checks in
// between are EXPECT, which carry on after a failure, so the removal is still reached.
TEST(RedactWithValues, MasksRegisteredSecretsFirstEvenWithoutGivenValues) {
    secrets::register_secret_value("registered-pw-1");
    EXPECT_EQ(redact_with_values("login registered-pw-1 refused", {}), "login *** refused");
    // A given value that only occurred inside the registered one finds nothing left.
    EXPECT_EQ(redact_with_values("login registered-pw-1 refused", {"pw-1"}), "login *** refused");
    // "bob1" has 4 bytes, just enough to be masked, and lies outside the registered secret, so
    // both steps leave a mask.
    EXPECT_EQ(redact_with_values("login registered-pw-1 by bob1", {"bob1"}), "login *** by ***");
    secrets::unregister_secret_value("registered-pw-1");
    // The same text now passes unchanged, which shows that the earlier masking came from the
    // registration alone.
    EXPECT_EQ(redact_with_values("login registered-pw-1 refused", {}), "login registered-pw-1 refused");
}

}  // namespace
}  // namespace kelm::pipeline::values
