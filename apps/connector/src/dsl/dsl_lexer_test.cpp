/*
 * Pins the tokenizer by comparing its output, written as text, with literal tables. The table
 * tests for tokens, path dots and scanning errors go through `scan`, which turns success and
 * failure alike into one string. The range and limit tests call `dsl_tokenize` directly, because
 * they look at a number's value or at the token count. The last test builds tokens by hand and
 * checks the debug form that the `scan` tables rest on.
 */
#include "dsl/dsl_lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelm::dsl {
namespace {

// The tokens of `text` in their debug form, one space apart.
std::string scan(const std::string& text) {
    auto tokens = dsl_tokenize(text);
    // The prefix keeps the two outcomes apart, since no token's debug form begins with it. A text
    // without tokens also ends here, so an empty string is never returned.
    if (!tokens) return "error: " + tokens.error().message;
    std::string out;
    for (const auto& t : *tokens) {
        if (!out.empty()) out += ' ';
        out += dsl_token_debug(t);
    }
    return out;
}

TEST(DslTokenize, ReadsEveryKindOfToken) {
    // Inside a string a backslash just keeps the next character, so `\n` yields the letter n, not
    // a line break. `null` stays an identifier, because only `true` and `false` become Bool.
    const struct {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"1 .5 5. 1.5 007", "Num(1) Num(0.5) Num(5) Num(1.5) Num(7)"},
        {R"("a\"b" "c\\d" "x\ny" "")", R"(Str("a\"b") Str("c\\d") Str("xny") Str(""))"},
        {"\"a b\t#=\"", R"(Str("a b\t#="))"},
        {"true false null x_1 _y Abc", R"(Bool(true) Bool(false) Ident("null") Ident("x_1") Ident("_y") Ident("Abc"))"},
        {"trueish nulls", R"(Ident("trueish") Ident("nulls"))"},
        {"&& || == != >= <=", R"(Op("&&") Op("||") Op("==") Op("!=") Op(">=") Op("<="))"},
        {"! ( ) * + - . / < >", R"~(Op("!") Op("(") Op(")") Op("*") Op("+") Op("-") Op(".") Op("/") Op("<") Op(">"))~"},
        // Two-character operators are taken before single characters.
        {"a>=b!=!c", R"(Ident("a") Op(">=") Ident("b") Op("!=") Op("!") Ident("c"))"},
        {"<<=>", R"(Op("<") Op("<=") Op(">"))"},
        {" \t\n\f\ra\r\n", R"(Ident("a"))"},
        {"-1", R"(Op("-") Num(1))"},
        // A digit ends an identifier only where it cannot continue one.
        {"a1b 1a", R"(Ident("a1b") Num(1) Ident("a"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.text), c.tokens) << c.text;
}

// A dot written right after an identifier or a segment separates segments,
// so numeric segments need no blanks; anywhere else a dot before a digit
// still begins a number.
TEST(DslTokenize, SeparatesPathSegmentsAtDots) {
    // In `x.1.5` the attached dot limits the number to digits, so it stops at 1; that 1 is a
    // segment again and owns the next dot. In `x. 1.5` the blank ends the attachment and 1.5 is
    // read whole. Num shows the value only, so these rows do not check the digits kept as text.
    const struct {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"axes.0.position", R"(Ident("axes") Op(".") Num(0) Op(".") Ident("position"))"},
        {"metadata.list.1", R"(Ident("metadata") Op(".") Ident("list") Op(".") Num(1))"},
        {"status.alarmCode", R"(Ident("status") Op(".") Ident("alarmCode"))"},
        {"metadata.list . 1", R"(Ident("metadata") Op(".") Ident("list") Op(".") Num(1))"},
        {"axes . 0 . position", R"(Ident("axes") Op(".") Num(0) Op(".") Ident("position"))"},
        {"x.1.5", R"(Ident("x") Op(".") Num(1) Op(".") Num(5))"},
        {"x1.5", R"(Ident("x1") Op(".") Num(5))"},
        {"a.12.b.3", R"(Ident("a") Op(".") Num(12) Op(".") Ident("b") Op(".") Num(3))"},
        {"axes.0..position", R"(Ident("axes") Op(".") Num(0) Op(".") Op(".") Ident("position"))"},
        // After a blank the dot is no longer attached to the segment.
        {"x .5", R"(Ident("x") Num(0.5))"},
        {"x . 1.5", R"(Ident("x") Op(".") Num(1.5))"},
        {"x. 1.5", R"(Ident("x") Op(".") Num(1.5))"},
        // Only identifiers and segments own the dot after them.
        {"(1).5", R"~(Op("(") Num(1) Op(")") Num(0.5))~"},
        {"\"s\".5", R"(Str("s") Num(0.5))"},
        {"1.5+.5", R"(Num(1.5) Op("+") Num(0.5))"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.text), c.tokens) << c.text;
}

TEST(DslTokenize, RefusesWhatIsNoToken) {
    // A number takes the whole run of digits and dots before it is judged, so the message quotes
    // all of `1.2.3`. The literal with `\xA0` is split because the `b` after it would otherwise be
    // read as part of the hex escape. A lone `\xE2\x82` lacks the third byte its lead calls for
    // and is shown as U+FFFD.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"1.2.3", "bad number `1.2.3`"},
        {".1.", "bad number `.1.`"},
        {"x + 5..", "bad number `5..`"},
        {R"("abc)", "unterminated string"},
        {R"("abc\")", "unterminated string"},
        {R"("abc\)", "unterminated string"},
        {"a = b", "unexpected char `=`"},
        {"a & b", "unexpected char `&`"},
        {"a | b", "unexpected char `|`"},
        {"a # b", "unexpected char `#`"},
        {"a[0]", "unexpected char `[`"},
        {"a, b", "unexpected char `,`"},
        {"x \xC3\xA9", "unexpected char `\xC3\xA9`"},
        {"\xE2\x82\xAC", "unexpected char `\xE2\x82\xAC`"},
        {"a\xC2\xA0"
         "b",
         "unexpected char `\xC2\xA0`"},
        {"\xFF", "unexpected char `\xEF\xBF\xBD`"},
        {"\xE2\x82", "unexpected char `\xEF\xBF\xBD`"},
        // The first fault wins, wherever the others are.
        {"1.2.3 \"open", "bad number `1.2.3`"},
        {"", "empty expression"},
        {" \t\r\n", "empty expression"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.text), std::string("error: ") + c.error) << c.text;
}

// `from_chars` reports both cases as out of range; a nonzero digit before the point tells them
// apart. Here 10^400 has one and becomes infinite, while 10^-401 has only "0" there and becomes
// zero.
TEST(DslTokenize, NumbersBeyondTheRangeOfADouble) {
    auto huge = dsl_tokenize("1" + std::string(400, '0'));
    ASSERT_TRUE(huge) << huge.error().message;
    EXPECT_TRUE(std::isinf((*huge)[0].num));
    auto tiny = dsl_tokenize("0." + std::string(400, '0') + "1");
    ASSERT_TRUE(tiny) << tiny.error().message;
    EXPECT_EQ((*tiny)[0].num, 0.0);
}

TEST(DslTokenize, AcceptsAtMost512Tokens) {
    // The minus is a token of its own, so this starts at 2, and 255 rounds of `+ 1` add 510, which
    // makes 512.
    std::string text = "-1";
    for (int i = 0; i < 255; ++i) text += " + 1";
    auto at_limit = dsl_tokenize(text);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->size(), 512u);
    // Two numbers in a row are no valid expression, but the tokenizer checks no grammar, so this
    // just adds token 513.
    auto over = dsl_tokenize(text + " 1");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "expression has 513 tokens; the limit is 512");
    // A scanning fault after the limit is still the one reported.
    auto both = dsl_tokenize(text + " + 1 =");
    // The count is compared only once the whole text is scanned, so the `=` after 514 tokens fails
    // first.
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "unexpected char `=`");
}

TEST(DslTokenDebug, EscapesTextContent) {
    // The row with a NUL passes its length, as a string built from the bare literal would end at
    // that byte. Bytes from 0x80 up pass through unescaped, which keeps UTF-8 text readable.
    const struct {
        DslToken token;
        const char* debug;
    } cases[] = {
        {DslToken{.kind = DslTokenKind::Op, .text = ")"}, R"~(Op(")"))~"},
        {DslToken{.kind = DslTokenKind::Bool, .flag = true}, "Bool(true)"},
        {DslToken{.kind = DslTokenKind::Bool, .flag = false}, "Bool(false)"},
        {DslToken{.kind = DslTokenKind::Num, .num = 2.5}, "Num(2.5)"},
        {DslToken{.kind = DslTokenKind::Ident, .text = "x"}, R"(Ident("x"))"},
        {DslToken{.kind = DslTokenKind::Str, .text = "text"}, R"(Str("text"))"},
        {DslToken{.kind = DslTokenKind::Str, .text = "q\"b\\\n\r\t"}, R"(Str("q\"b\\\n\r\t"))"},
        {DslToken{.kind = DslTokenKind::Str, .text = std::string("\0\x01\x7f", 3)}, R"(Str("\0\u{1}\u{7f}"))"},
        {DslToken{.kind = DslTokenKind::Str, .text = "\xC3\xA9"}, "Str(\"\xC3\xA9\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(dsl_token_debug(c.token), c.debug) << c.debug;
}

}  // namespace
}  // namespace kelm::dsl
