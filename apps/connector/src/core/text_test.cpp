#include "core/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelm::core {
namespace {

TEST(TrimUnicode, RemovesWhiteSpaceAtBothEnds) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"  abc  ", "abc"},
        {"\t\n\v\f\r abc \r\n", "abc"},
        {"a b", "a b"},
        {"\xc2\x85"
         "abc\xc2\xa0",
         "abc"},
        {"\xe1\x9a\x80"
         "abc\xe2\x80\x80",
         "abc"},
        {"\xe2\x80\x8a"
         "abc\xe2\x80\xa8\xe2\x80\xa9",
         "abc"},
        {"\xe2\x80\xaf\xe2\x81\x9f"
         "abc\xe3\x80\x80",
         "abc"},
        {"\xe3\x80\x80 \xc2\xa0", ""},
        // Inner white space stays.
        {" a\xe3\x80\x80z ", "a\xe3\x80\x80z"},
        // Not White_Space: zero-width space U+200B, word joiner U+2060, BOM U+FEFF, NUL.
        {"\xe2\x80\x8b"
         "a\xe2\x80\x8b",
         "\xe2\x80\x8b"
         "a\xe2\x80\x8b"},
        {"\xe2\x81\xa0x", "\xe2\x81\xa0x"},
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
        // A lone continuation byte looks like the tail of U+00A0 but is not.
        {"x\xa0", "x\xa0"},
        {"x\x85", "x\x85"},
        // Non-space text ending in the bytes of a space tail keeps them.
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(TrimChar, EveryOccurrenceAtEitherEndOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"//orders///42/", "orders///42"}, {"/", ""}, {"", ""}, {"a/b", "a/b"}, {"/\xc3\xa9/", "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_char(c.in, '/'), c.out) << c.in;
}

TEST(IsBlank, EmptyOrWhiteSpaceOnly) {
    const struct {
        std::string in;
        bool blank;
    } cases[] = {
        {"", true},   {" ", true},    {"\t\r\n", true},        {"\xc2\xa0\xe3\x80\x80", true},
        {"x", false}, {" x ", false}, {"\xe2\x80\x8b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_blank(c.in), c.blank) << c.in;
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("AbC-Z_09@[`"), "abc-z_09@[`");
    EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // É stays, only T is lowered
    EXPECT_EQ(ascii_upper("aBc-z_09@[`{"), "ABC-Z_09@[`{");
    EXPECT_EQ(ascii_upper("\xc3\xa9t\xc3\x89"), "\xc3\xa9T\xc3\x89");  // é stays, only t is raised
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"UTC", "utc", true},
        {"", "", true},
        {"a", "ab", false},
        {"@", "`", false},
        {"[", "{", false},
        {"\xc3\x89", "\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// C1 controls are the pairs C2 80..C2 9F; the same second bytes after any
// other lead byte belong to ordinary characters.
TEST(FirstControlCode, FindsC0DelAndC1Only) {
    const struct {
        std::string in;
        std::optional<unsigned> code;
    } cases[] = {
        {"", std::nullopt},
        {"plain", std::nullopt},
        {"a\tb", 0x09},
        {std::string("x\0", 2), 0x00},
        {"\x7F", 0x7F},
        {"ok\xC2\x85", 0x85},
        {"\xC2\x9F", 0x9F},
        {"\xC2\xA0", std::nullopt},      // no-break space
        {"\xC3\x9C\xC3\x9F", std::nullopt},  // Üß
        {"\xE2\x82\xAC", std::nullopt},  // €
        {"\xD0\x90", std::nullopt},      // Cyrillic А
        {"\xC2", std::nullopt},           // cut short: no character at all
        {"\x85", std::nullopt},           // a lone continuation byte is no character
        {"\xC3\x84\n", 0x0A},            // the first control after a letter
    };
    for (const auto& c : cases) EXPECT_EQ(first_control_code(c.in), c.code) << c.in;
}

TEST(IsValidUtf8, AcceptsWellFormedOnly) {
    const struct {
        std::string in;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string("\0", 1), true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xed\x9f\xbf", true},      // U+D7FF
        {"\xee\x80\x80", true},      // U+E000
        {"\x80", false},             // lone continuation
        {"\xc3", false},             // truncated
        {"\xe2\x82", false},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x9f\xbf", false},      // overlong three-byte
        {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xc3\x28", false},  // bad continuation
        {"a\xe2\x82\xac\xe2\x28\xa1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
}

TEST(Text, PercentDecode) {
    struct Case {
        std::string_view in;
        bool plus_as_space;
        std::string_view out;
    };
    const Case cases[] = {
        {"a%41b", false, "aAb"},
        {"%2f%2F", false, "//"},
        {"%00", false, std::string_view("\0", 1)},
        {"%e2%82%AC", false, "\xe2\x82\xac"},
        {"100%", false, "100%"},      // no digits after '%'
        {"%4", false, "%4"},          // one digit only
        {"%zz%4g", false, "%zz%4g"},  // not hex
        {"%%41", false, "%A"},        // the first '%' stays, the second decodes
        {"a+b%2B", false, "a+b+"},
        {"a+b%2B", true, "a b+"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.out) << c.in;
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"\xc3\xa9", "%C3%A9"},  // é byte by byte, upper-case hex
        {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
        {"100%+", "100%25%2B"},
        {std::string_view("\0\xff", 2), "%00%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(percent_decode(percent_encode(c.in)), c.in);
    }
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
    struct Case {
        std::string_view in;
        std::size_t max_bytes;
        std::string_view out;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xe2\x82\xac", 3, "ab"},  // inside the euro sign: back to its first byte
        {"ab\xe2\x82\xac", 4, "ab"},
        {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80x", 2, ""},  // inside a four-byte character at the start
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut_at_char_boundary(c.in, c.max_bytes), c.out) << testing::PrintToString(c.in) << " " << c.max_bytes;
}

TEST(FirstCharsOrEllipsis, CountsCharactersNotBytes) {
    struct Case {
        std::string in;
        std::size_t max_chars;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc\u2026"},
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
        {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
        {"", 0, ""},
        {"a", 0, "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_chars_or_ellipsis(c.in, c.max_chars), c.out) << c.in;
}

}  // namespace
}  // namespace kelm::core
