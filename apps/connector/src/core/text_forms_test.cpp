/*
 * Checks the three text forms against tables of inputs and exact results, with weight on the
 * edges: an empty label, times around zero and at both ends of the supported years, and wildcards
 * inside a search text.
 */
#include "core/text_forms.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(TextForms, ColumnSlug) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bank A/R", "bank_a_r"}, {"", "side"}, {"Ledger", "ledger"}, {"K\xC3\xB6ln 2", "k_ln_2"}, {"-", "_"}};
    for (const auto& [label, slug] : cases) EXPECT_EQ(column_slug(label), slug) << label;
}

TEST(TextForms, MillisecondsAsRfc3339) {
    // The year limits are tested to the millisecond: one before year 1 rounds down into the day
    // before and gives an empty text.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1999, "1970-01-01T00:00:01Z"},
        {1767600000000, "2026-01-05T08:00:00Z"},
        {-62135596800000, "0001-01-01T00:00:00Z"},
        {-62135596800001, ""},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, ""},
        {INT64_MIN, ""},
        {INT64_MAX, ""},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(ms_to_rfc3339(ms), text) << ms;
}

TEST(TextForms, LikePatternEscapesItsWildcards) {
    // Backslashes are doubled by C++ as well: the last input holds one, its pattern two.
    const std::pair<const char*, const char*> cases[] = {
        {"", "%%"}, {"abc", "%abc%"}, {"50%", "%50\\%%"}, {"a_b", "%a\\_b%"}, {"c:\\x", "%c:\\\\x%"}};
    for (const auto& [text, pattern] : cases) EXPECT_EQ(like_pattern(text), pattern) << text;
}

}  // namespace
}  // namespace kelm::core
