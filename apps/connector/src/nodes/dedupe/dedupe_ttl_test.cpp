/*
 * Checks parse_dedupe_ttl through one string per input: the seconds on success, the error message
 * otherwise. The tables can so hold both results in the same column, and the messages are compared
 * word for word.
 */
#include "nodes/dedupe/dedupe_ttl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelm::pipeline::nodes::dedupe {
namespace {

std::string outcome(const core::Ttl& ttl) {
    auto secs = parse_dedupe_ttl(ttl);
    return secs ? std::to_string(*secs) : secs.error().message;
}

// Takes the text as the message quotes it, already trimmed: for " 7x " the caller passes "7x".
std::string not_a_duration(const std::string& trimmed) {
    return "`ttl` '" + trimmed + "' is not a duration like 7d, 36h, 90m, 30s or seconds";
}

const std::string kOutOfRange = "`ttl` must be between 1 second and 366 days";

// 31622400 is 366 * 86400, the last value accepted; one more is refused, and so is zero.
TEST(ParseDedupeTtl, TakesSecondsWithinOneSecondToALeapYear) {
    EXPECT_EQ(outcome(core::Ttl{std::uint64_t{1}}), "1");
    EXPECT_EQ(outcome(core::Ttl{std::uint64_t{31622400}}), "31622400");
    EXPECT_EQ(outcome(core::Ttl{std::uint64_t{0}}), kOutOfRange);
    EXPECT_EQ(outcome(core::Ttl{std::uint64_t{31622401}}), kOutOfRange);
    EXPECT_EQ(outcome(core::Ttl{UINT64_MAX}), kOutOfRange);
}

// The pair around 213503982334601d marks the 64-bit edge: that many days times 86400 still fits,
// so the range check refuses it, while one day more overflows and counts as no duration. "7 d" and
// "+30 s" show that space before the unit is dropped, "+ 1" that space after the sign is not.
TEST(ParseDedupeTtl, ReadsTextsWithAnOptionalUnit) {
    const std::pair<std::string, std::string> cases[] = {
        {"7d", "604800"},
        {"7 d", "604800"},
        {" 7d\t", "604800"},
        {"\u00a07d\u3000", "604800"},
        {"36h", "129600"},
        {"90m", "5400"},
        {"30s", "30"},
        {"30", "30"},
        {"+30", "30"},
        {"+30 s", "30"},
        {"366d", "31622400"},
        {"000001", "1"},
        // Units are lower case only; anything else is part of the number.
        {"7D", not_a_duration("7D")},
        {"7w", not_a_duration("7w")},
        {"-30", not_a_duration("-30")},
        {"-30s", not_a_duration("-30s")},
        {"", not_a_duration("")},
        {"   ", not_a_duration("")},
        {"d", not_a_duration("d")},
        {"+", not_a_duration("+")},
        {"+s", not_a_duration("+s")},
        {"++1", not_a_duration("++1")},
        {"+ 1", not_a_duration("+ 1")},
        {"1.5h", not_a_duration("1.5h")},
        {"1e3", not_a_duration("1e3")},
        {"7dd", not_a_duration("7dd")},
        {" 7x ", not_a_duration("7x")},
        {"\u0663", not_a_duration("\u0663")},  // a non-ASCII digit
        // Overflow, of the number or of the product with the unit.
        {"18446744073709551616", not_a_duration("18446744073709551616")},
        {"213503982334602d", not_a_duration("213503982334602d")},
        // In range of 64 bits, out of range for a key's life.
        {"18446744073709551615", kOutOfRange},
        {"213503982334601d", kOutOfRange},
        {"0s", kOutOfRange},
        {"0", kOutOfRange},
        {"367d", kOutOfRange},
        {"31622401s", kOutOfRange},
    };
    // The input is printed in quotes so that a failing blank case can be told apart.
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(core::Ttl{text}), expected) << '"' << text << '"';
}

}  // namespace
}  // namespace kelm::pipeline::nodes::dedupe
