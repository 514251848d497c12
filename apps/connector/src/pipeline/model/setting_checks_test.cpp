// Header names, dot paths, ledger names and time zones of node settings.
#include "pipeline/model/setting_checks.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

TEST(CheckHeaderName, TrimsLowersAndRefusesNonTokens) {
    EXPECT_EQ(check_header_name("header", " X-Api-Key "), "x-api-key");
    EXPECT_EQ(check_header_name("header", "idempotency-key"), "idempotency-key");
    // Empty and blank names, an inner blank, a colon, a line break that would start a second
    // header, and letters outside ASCII.
    const char* bad[] = {"", "  ", "X Api", "X-Api:", "X\r\nInjected: 1", "Ключ"};
    for (const char* text : bad) {
        auto r = check_header_name("signature_header", text);
        ASSERT_FALSE(r) << text;
        // The message carries the text untrimmed, so the two-blank case must show both blanks.
        EXPECT_EQ(r.error().message, fmt::format("`signature_header` '{}' is not a valid HTTP header name", text));
    }
}

TEST(ParseFieldPath, EverySegmentMustHoldSomething) {
    // " a . b " passes because segments are not trimmed: a blank counts as content.
    for (const char* ok : {"order", "order.cost_centre", "a.b.c", " a . b "}) EXPECT_TRUE(parse_field_path(ok)) << ok;
    // Covers an empty segment at the start, in the middle and at the end, besides the empty text
    // and a lone dot.
    for (const char* bad : {"", ".", "a.", ".a", "a..b"}) {
        auto r = parse_field_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("'{}' is not a dot-path like `order.cost_centre`", bad));
    }
}

TEST(CheckLedgerName, TakesTheTextAsWritten) {
    // 64 bytes is the upper limit; `longest + "a"` below makes 65 and must fail.
    const std::string longest(64, 'a');
    for (const std::string& ok : {std::string("payments"), std::string("A-z_0.9"), longest})
        EXPECT_TRUE(check_ledger_name("ledger", ok)) << ok;
    // Blanks are not trimmed away, and bytes outside ASCII are not letters.
    for (const std::string& bad : {std::string(), std::string(" payments"), std::string("a b"), longest + "a",
                                   std::string("caf\u00e9"), std::string("a/b")}) {
        // The key is only quoted in the message, so one with a dot in it is fine here.
        auto r = check_ledger_name("left.side", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(
            r.error().message,
            fmt::format("`left.side` must be 1-64 characters of letters, digits, '-', '_' or '.' (got '{}')", bad));
    }
}

TEST(TimezoneError, BlankIsUtcAndNamesAreExact) {
    // An absent setting, an empty one and one of blanks must all give the same zone.
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"  "}}) {
        auto z = timezone_error(blank);
        ASSERT_TRUE(z);
        EXPECT_EQ((*z)->name(), "UTC");
    }
    auto jakarta = timezone_error(std::string(" Asia/Jakarta "));
    ASSERT_TRUE(jakarta);
    EXPECT_EQ((*jakarta)->name(), "Asia/Jakarta");
    // The first differs from a real zone only in case, which pins down that the lookup is exact.
    for (const char* bad : {"asia/jakarta", "GMT+25", "Mars/Olympus"}) {
        auto r = timezone_error(std::string(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("`timezone` '{}' is not an IANA zone like Asia/Jakarta", bad));
    }
    // Unlike the header name check, this message quotes the trimmed name: the blanks around
    // "Nowhere" are gone.
    auto r = timezone_error(std::string(" Nowhere "));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "`timezone` 'Nowhere' is not an IANA zone like Asia/Jakarta");
}

TEST(OptionalPathSegments, SplitsTheTrimmedText) {
    // Absent and blank settings compare equal to an empty list, so they are successes and not
    // errors.
    EXPECT_EQ(optional_path_segments("pick", std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(optional_path_segments("pick", std::string(" ")), std::vector<std::string>{});
    EXPECT_EQ(optional_path_segments("into", std::string(" order.lines ")),
              (std::vector<std::string>{"order", "lines"}));
    EXPECT_EQ(optional_path_segments("into", std::string("a")), (std::vector<std::string>{"a"}));
    for (const char* bad : {"a..b", ".a", "a."}) {
        // The blank put in front must not appear in the message, which proves that it quotes the
        // trimmed text.
        auto r = optional_path_segments("pick", std::string(" ") + bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("`pick` '{}' is not a dot path (empty segment)", bad));
    }
}

}  // namespace
}  // namespace kelm::pipeline::model
