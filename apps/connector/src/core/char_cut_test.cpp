#include "core/char_cut.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelm::core {
namespace {

TEST(TruncateChars, CountsCharactersAndNeverSplitsOne) {
    const struct {
        std::string in;
        std::size_t max_chars;
        std::string out;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"", 0, ""},
        {"a", 0, ""},
        // Two-, three- and four-byte characters count as one each.
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
        {"\u20ac\u20ac", 1, "\u20ac"},
        {"\U0001F600x\U0001F600", 2, "\U0001F600x"},
        {"\U0001F600", 1, "\U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.max_chars), c.out) << c.in << " / " << c.max_chars;
}

}  // namespace
}  // namespace kelm::core
