// Given texts, templates, header names, dot paths, ledger and event type
// names and time zones of node settings.
#include "flow/model/setting_checks.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

// Blanks at the ends are dropped and letters lowered on success, so " X-Api-Key " becomes
// "x-api-key". A refusal quotes the text untouched: two blanks appear in the message as two
// blanks.
TEST(CheckHeaderName, TrimsLowersAndRefusesNonTokens) {
    EXPECT_EQ(check_header_name("header", " X-Api-Key "), "x-api-key");
    EXPECT_EQ(check_header_name("header", "idempotency-key"), "idempotency-key");
    // Trimming reaches the ends alone, so the blank inside "X Api" still refuses it. A colon or a
    // line break would end the name early in a written header, and letters outside ASCII are not
    // token characters.
    const char* bad[] = {"", "  ", "X Api", "X-Api:", "X\r\nInjected: 1", "Ключ"};
    for (const char* text : bad) {
        auto r = check_header_name("signature_header", text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, fmt::format("`signature_header` '{}' is not a valid HTTP header name", text));
    }
}

TEST(ParseFieldPath, EverySegmentMustHoldSomething) {
    // Blanks around a segment do not make the path fail, as " a . b " shows.
    for (const char* ok : {"order", "order.cost_centre", "a.b.c", " a . b "}) EXPECT_TRUE(parse_field_path(ok)) << ok;
    // A lone dot counts as two empty segments, and a dot at either end leaves one empty segment
    // beside it.
    for (const char* bad : {"", ".", "a.", ".a", "a..b"}) {
        auto r = parse_field_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("'{}' is not a dot-path like `order.cost_centre`", bad));
    }
}

TEST(CheckLedgerName, TakesTheTextAsWritten) {
    // 64 characters is the longest accepted name. The refused list adds one more "a" to the same
    // string, so both sides of the limit are held at 64 and 65.
    const std::string longest(64, 'a');
    for (const std::string& ok : {std::string("payments"), std::string("A-z_0.9"), longest})
        EXPECT_TRUE(check_ledger_name("ledger", ok)) << ok;
    // Blanks are not trimmed away, and bytes outside ASCII are not letters.
    for (const std::string& bad : {std::string(), std::string(" payments"), std::string("a b"), longest + "a",
                                   std::string("caf\u00e9"), std::string("a/b")}) {
        // The setting name differs from the accepting half to show that the message takes it from
        // the caller, dots included.
        auto r = check_ledger_name("left.side", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(
            r.error().message,
            fmt::format("`left.side` must be 1-64 characters of letters, digits, '-', '_' or '.' (got '{}')", bad));
    }
}

TEST(TimezoneError, BlankIsUtcAndNamesAreExact) {
    // Absent, empty and blank settings are three separate inputs that must give the same zone.
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"  "}}) {
        auto z = timezone_error(blank);
        ASSERT_TRUE(z);
        // The first dereference unwraps the Result, the second goes through the zone handle it
        // holds.
        EXPECT_EQ((*z)->name(), "UTC");
    }
    auto jakarta = timezone_error(std::string(" Asia/Jakarta "));
    ASSERT_TRUE(jakarta);
    EXPECT_EQ((*jakarta)->name(), "Asia/Jakarta");
    // Lookup is case-sensitive: "asia/jakarta" fails although "Asia/Jakarta" is found above. An
    // offset written as a name, such as "GMT+25", is refused when the zone database has no such
    // entry.
    for (const char* bad : {"asia/jakarta", "GMT+25", "Mars/Olympus"}) {
        auto r = timezone_error(std::string(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("`timezone` '{}' is not an IANA zone like Asia/Jakarta", bad));
    }
    // The message quotes the trimmed name, unlike check_header_name, which quotes the text as it
    // was given.
    auto r = timezone_error(std::string(" Nowhere "));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "`timezone` 'Nowhere' is not an IANA zone like Asia/Jakarta");
}

TEST(OptionalPathSegments, SplitsTheTrimmedText) {
    // An absent path is a success with no segments, not an error, so a caller must handle an empty
    // list.
    EXPECT_EQ(optional_path_segments("pick", std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(optional_path_segments("pick", std::string(" ")), std::vector<std::string>{});
    EXPECT_EQ(optional_path_segments("into", std::string(" order.lines ")),
              (std::vector<std::string>{"order", "lines"}));
    EXPECT_EQ(optional_path_segments("into", std::string("a")), (std::vector<std::string>{"a"}));
    for (const char* bad : {"a..b", ".a", "a."}) {
        // The added leading blank proves that the message quotes the trimmed text: " a..b" is
        // reported as 'a..b'.
        auto r = optional_path_segments("pick", std::string(" ") + bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("`pick` '{}' is not a dot path (empty segment)", bad));
    }
}

TEST(GivenText, BlankCountsAsNotGiven) {
    EXPECT_EQ(given_text(std::nullopt), std::nullopt);
    // The tab and the ideographic space U+3000 show that blankness goes by Unicode white space,
    // not just the ASCII blank.
    for (const char* blank : {"", "  ", "\t\u3000"}) EXPECT_EQ(given_text(std::string(blank)), std::nullopt) << blank;
    // The no-break space and the line break go from the ends, while the blank between the letters
    // stays.
    EXPECT_EQ(given_text(std::string("\u00a0 a b \n")), "a b");
}

TEST(TextChars, CountsCharactersNotBytes) {
    EXPECT_EQ(text_chars(""), 0u);
    EXPECT_EQ(text_chars("abc"), 3u);
    // U+00E9 takes two bytes in UTF-8, so this text has five bytes but four characters.
    EXPECT_EQ(text_chars("caf\u00e9"), 4u);
    // The two characters take three and four bytes, so a byte count would give 7 here.
    EXPECT_EQ(text_chars("\u20ac\U0001F600"), 2u);
}

TEST(ParseTemplateSetting, NamesTheSettingBeforeTheParseMessage) {
    auto key = parse_template_setting("key", "order ${order.id}");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->placeholder_count(), 1u);
    // Taken as written: the blanks stay literal text.
    auto spaced = parse_template_setting("key", " x ");
    ASSERT_TRUE(spaced);
    // One literal part with both blanks in it; parse_optional_template differs here, as it trims
    // before parsing.
    EXPECT_EQ(spaced->parts(), (std::vector<TemplatePart>{{TemplatePart::Kind::literal, " x "}}));
    auto open = parse_template_setting("key", "${order.id");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message, "`key` has an unterminated `${` in '${order.id'");
    // A placeholder holding just a blank counts as empty. The message writes it as `${}` but
    // quotes the template with its blank.
    auto empty = parse_template_setting("event_id", "a ${ } b");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "`event_id` has an empty `${}` placeholder in 'a ${ } b'");
}

TEST(ParsePlaceholderTemplate, RefusesATemplateThatReadsNothing) {
    // The third argument is the tail of the refusal message. It is appended as it stands, so it
    // must bring its own colon or leading blank.
    auto key = parse_placeholder_template("key", "${a}-${b}", ": every record would share one key");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->placeholder_count(), 2u);
    // The text parses well as a single literal, so it is the missing placeholder that refuses it,
    // and the tail follows the word "placeholder" directly.
    auto plain = parse_placeholder_template("day", "2026-10-30", " (omit it to use today)");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "`day` '2026-10-30' has no ${path} placeholder (omit it to use today)");
    // A parse failure comes first.
    auto open = parse_placeholder_template("key", "id ${", ": x");
    // The tail ": x" is absent from the message: it belongs to the missing-placeholder refusal and
    // not to parse failures.
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message, "`key` has an unterminated `${` in 'id ${'");
}

TEST(ParseOptionalTemplate, BlankIsNoneAndTheTrimmedTextIsParsed) {
    for (const std::optional<std::string>& blank : {std::optional<std::string>{}, std::optional<std::string>{" "}}) {
        auto r = parse_optional_template("title", blank);
        ASSERT_TRUE(r);
        // Success holding no template differs from failure, so callers have two levels to test:
        // the Result first, then the optional inside it.
        EXPECT_EQ(*r, std::nullopt);
    }
    auto title = parse_optional_template("title", std::string("  Pay ${id}  "));
    // Both levels are checked before the double dereference below.
    ASSERT_TRUE(title && *title);
    // The blank after "Pay" survives because it is inside the text; the two at each end are
    // trimmed before parsing.
    EXPECT_EQ((*title)->parts(), (std::vector<TemplatePart>{{TemplatePart::Kind::literal, "Pay "},
                                                            {TemplatePart::Kind::placeholder, "id"}}));
    // No placeholder is required.
    auto plain = parse_optional_template("summary", std::string("plain"));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->placeholder_count(), 0u);
    // Trimming comes before parsing, so the message shows '${a' without the outer blanks.
    auto bad = parse_optional_template("summary", std::string(" ${a "));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "`summary` has an unterminated `${` in '${a'");
}

TEST(CheckFieldPath, PutsThePrefixBeforeTheDotPathMessage) {
    EXPECT_TRUE(check_field_path("`into` ", "outlet.name"));
    struct Case {
        std::string_view prefix;
        std::string_view text;
        std::string_view message;
    };
    // The prefix goes in front unchanged, so it carries its own backquotes, colon and closing
    // blank. The rows use three different styles to show that nothing is added between prefix and
    // message.
    const Case cases[] = {
        {"`into` ", "a..b", "`into` 'a..b' is not a dot-path like `order.cost_centre`"},
        {"`amount`: ", ".a", "`amount`: '.a' is not a dot-path like `order.cost_centre`"},
        {"`set` target ", "", "`set` target '' is not a dot-path like `order.cost_centre`"},
    };
    for (const auto& c : cases) {
        auto r = check_field_path(c.prefix, c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message);
    }
}

// A path of n segments: "a.a…a".
std::string segments(std::size_t n) {
    // The path starts with one segment and the loop adds n - 1 more: n = 3 gives "a.a.a". A count
    // of 0 would also give "a", so n must be at least 1.
    std::string path = "a";
    for (std::size_t i = 1; i < n; ++i) path += ".a";
    return path;
}

TEST(CheckWrittenPath, AlsoBoundsTheSegmentsToWhatARecordMayNest) {
    // 126 segments is the last accepted count and 127 the first refused.
    EXPECT_TRUE(check_written_path("`into` ", segments(126)));
    // The million-segment path shows that the message stays short whatever the input: it names the
    // limit and does not quote the path.
    for (const std::size_t n : {127u, 1'000'000u}) {
        auto r = check_written_path("`into` ", segments(n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().message, "`into` has more than 126 segments");
    }
    // A short but malformed path still gets the message of check_field_path.
    auto bad = check_written_path("`into` ", "a..b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "`into` 'a..b' is not a dot-path like `order.cost_centre`");
}

TEST(CheckDottedName, AcceptsOnlyLowerCaseSegmentedNames) {
    // 2 + 94 makes 96 characters, the longest name accepted here. The refused list appends one "b"
    // and so tries 97.
    const std::string longest = "a." + std::string(94, 'b');
    for (const std::string& ok :
         {std::string("payment.confirmed"), std::string("a.b.c"), std::string("order_v2.x_1"), longest})
        EXPECT_TRUE(check_dotted_name(ok)) << ok;
    // A name needs at least two segments, and a segment starts with a lower-case letter: "1st" and
    // "_x" fail although digits and underscores are fine later on, as in "order_v2.x_1". Nothing
    // is trimmed, so a leading blank refuses the name too.
    for (const std::string& bad :
         {std::string("Payment.confirmed"), std::string("payment"), std::string("payment..confirmed"),
          std::string("payment.1st"), std::string(".payment.x"), std::string("payment.x."), std::string(""),
          std::string("payment._x"), std::string("pay-ment.x"), std::string(" payment.x"), std::string("caf\u00e9.x"),
          longest + "b"})
        EXPECT_FALSE(check_dotted_name(bad)) << bad;
}

}  // namespace
}  // namespace kelm::pipeline::model
