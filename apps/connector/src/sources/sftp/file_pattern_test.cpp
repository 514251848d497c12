/*
 * Checks which names a compiled pattern takes, and that a pattern which is not valid UTF-8 is
 * refused with a message. Every case compiles its own matcher, so the rows don't depend on each
 * other.
 */
#include "sources/sftp/file_pattern.hpp"

#include <gtest/gtest.h>

namespace kelm::sources::sftp {
namespace {

TEST(FilePattern, MatchesWholeNamesCaseSensitively) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The literal with the two-byte character is split before its last "c" because a hex escape
    // swallows every hex digit after it, and "c" is one. The "x.\n" row holds only while '?' may
    // also stand for a line feed.
    const Case cases[] = {
        {"ORD_*.csv", "ORD_1.csv", true},
        {"ORD_*.csv", "ORD_.csv", true},  // '*' also stands for nothing
        {"ORD_*.csv", "ord_1.csv", false},
        {"ORD_*.csv", "ORD_1.csv.bak", false},
        {"ORD_*.csv", "x/ORD_1.csv", false},
        {"*", "anything at all", true},
        {"*", "", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"a?c",
         "a\xC3\xA9"
         "c",
         true},  // '?' is one character, not one byte
        // A name in a legacy code page: its byte is one character too.
        {"*", "caf\xE9.csv", true},
        {"caf?.csv", "caf\xE9.csv", true},
        {"caf??.csv", "caf\xE9.csv", false},
        {"*.?", "x.\n", true},
        // Every other character stands for itself.
        {"a.c", "abc", false},
        {"a.c", "a.c", true},
        {"(x)+[y]|z\\", "(x)+[y]|z\\", true},
        {"(x)+[y]|z\\", "xxy", false},
        {"^a$", "^a$", true},
        {"", "a", false},
        {"d\xC3\xA9j\xC3\xA0*", "d\xC3\xA9j\xC3\xA0_1.txt", true},
    };
    for (const auto& c : cases) {
        const auto matcher = compile_file_pattern(c.pattern);
        ASSERT_TRUE(matcher) << c.pattern << ": " << matcher.error().message;
        EXPECT_EQ(matcher->matches(c.name), c.matches) << c.pattern << " ~ " << c.name;
    }
}

TEST(FilePattern, RefusesAPatternTheEngineCannotRead) {
    const auto matcher = compile_file_pattern("bad\xFF*.csv");
    ASSERT_FALSE(matcher);
    EXPECT_TRUE(matcher.error().message.starts_with("pattern 'bad\xFF*.csv': ")) << matcher.error().message;
    // The engine's reason must follow the prefix, but its wording is left open.
    EXPECT_GT(matcher.error().message.size(), std::string_view("pattern 'bad\xFF*.csv': ").size());
}

}  // namespace
}  // namespace kelm::sources::sftp
