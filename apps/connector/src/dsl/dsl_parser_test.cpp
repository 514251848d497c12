/*
 * Checks the expression parser from text to tree, with tables whose rows pair an expression with
 * the tree or the error it must give. A small helper turns either outcome into one string, so
 * trees and refusals are compared in the same way. The tests of the nesting and token limits build
 * their input by repetition and call `dsl_parse_expr` directly, since there only acceptance or the
 * message matters. Both limits are tried on each side of the boundary.
 */
#include "dsl/dsl_parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dsl/dsl_test_support.hpp"

namespace kelm::dsl {
namespace {

using testing::prefix_form;

// The `error: ` prefix keeps a refusal apart from a tree. In a tree the operator comes first and a
// path stands in brackets, so `a < b` reads (< [a] [b]).
std::string parse(const std::string& text) {
    auto e = dsl_parse_expr(text);
    if (!e) return "error: " + e.error().message;
    return prefix_form(*e);
}

// A count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Rows with `-` and `/` pin the grouping, since there it changes the value: 1 - 2 - 3 is -4
// grouped from the left but 2 from the right. `&&` and `||` appear in both orders to show that
// level, not position, decides.
TEST(DslParseExpr, BindsOperatorsByLevel) {
    const struct {
        const char* text;
        const char* tree;
    } cases[] = {
        {"1 + 2 * 3", "(+ 1 (* 2 3))"},
        {"1 * 2 + 3", "(+ (* 1 2) 3)"},
        {"1 - 2 - 3", "(- (- 1 2) 3)"},
        {"8 / 4 / 2", "(/ (/ 8 4) 2)"},
        {"8 / 4 * 2", "(* (/ 8 4) 2)"},
        {"a || b && c", "(|| [a] (&& [b] [c]))"},
        {"a && b || c", "(|| (&& [a] [b]) [c])"},
        {"a || b || c", "(|| (|| [a] [b]) [c])"},
        {"a && b && c", "(&& (&& [a] [b]) [c])"},
        {"a == 1 && b != 2", "(&& (== [a] 1) (!= [b] 2))"},
        {"a < b", "(< [a] [b])"},
        {"a > b", "(> [a] [b])"},
        {"a <= b", "(<= [a] [b])"},
        {"a >= b", "(>= [a] [b])"},
        {"1 + 2 > 3 - 1", "(> (+ 1 2) (- 3 1))"},
        {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
        {"((a))", "[a]"},
        {"-x * 2", "(* (neg [x]) 2)"},
        {"- - 1", "(neg (neg 1))"},
        {"!!x", "(! (! [x]))"},
        {"!a == b", "(== (! [a]) [b])"},
        {"-(1 + 2)", "(neg (+ 1 2))"},
        {"!(a && b) || -c < 0", "(|| (! (&& [a] [b])) (< (neg [c]) 0))"},
        {"1 - -1", "(- 1 (neg 1))"},
        {"null", "null"},
        {"null == x", "(== null [x])"},
        {"true != false", "(!= true false)"},
        {R"("a\"b")", R"("a"b")"},
        {"2.5", "2.5"},
        {"when1", "[when1]"},
    };
    // The text streamed after the check names the failing row, and EXPECT lets the remaining rows
    // run.
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.tree) << c.text;
}

// The parser does not check that a path names a real field, so `foo.bar` is accepted like any
// other. Brackets list the segments with blanks between them, which shows where the text was
// split.
TEST(DslParseExpr, ReadsPaths) {
    const struct {
        const char* text;
        const char* tree;
    } cases[] = {
        {"source", "[source]"},
        {"axes.0.position", "[axes 0 position]"},
        {"axes . 0 . position", "[axes 0 position]"},
        {"metadata.list.1", "[metadata list 1]"},
        {"metadata.list . 1", "[metadata list 1]"},
        {"status.alarmCode", "[status alarm_code]"},
        {"status.alarmMessage", "[status alarm_message]"},
        {"status.alarm_code", "[status alarm_code]"},
        // The camel-case names are rewritten only as the second of two.
        {"status.alarmCode.x", "[status alarmCode x]"},
        {"metadata.alarmCode", "[metadata alarmCode]"},
        // Digits straight after a dot are the segment as written; a number
        // after a spaced dot is the number's text.
        {"metadata.codes.007", "[metadata codes 007]"},
        {"metadata.codes . 007", "[metadata codes 7]"},
        {"metadata.x . 1.50", "[metadata x 1.5]"},
        {"metadata.null.true_", "[metadata null true_]"},
        {"status.state == \"idle\"", "(== [status state] \"idle\")"},
        {"axes.1.position>10", "(> [axes 1 position] 10)"},
        {"foo.bar", "[foo bar]"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.tree) << c.text;
}

// Positions count tokens from 0: `(1))` is four tokens and the spare parenthesis is number 3. `(1
// 2)` reports a missing `)` and not trailing tokens, because the group is still open when the 2 is
// met. The rows from `1.2.3` down carry messages of the tokenizer, which `dsl_parse_expr` passes
// on unchanged.
TEST(DslParseExpr, RefusesMalformedExpressions) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"1 < 2 < 3", "trailing tokens at position 3"},
        {"1 2", "trailing tokens at position 1"},
        {"null.x", "trailing tokens at position 1"},
        {"a b", "trailing tokens at position 1"},
        {"(1))", "trailing tokens at position 3"},
        {"metadata.", "bad path segment None"},
        {"x.1.5.", "bad path segment None"},
        {"metadata.true", "bad path segment Some(Bool(true))"},
        {R"(metadata."x")", R"(bad path segment Some(Str("x")))"},
        {"metadata.(x)", R"(bad path segment Some(Op("(")))"},
        {"axes.0..position", R"(bad path segment Some(Op(".")))"},
        {")", R"~(unexpected token Op(")"))~"},
        {"* 2", R"(unexpected token Op("*"))"},
        {"1 + * 2", R"(unexpected token Op("*"))"},
        {"()", R"~(unexpected token Op(")"))~"},
        {"(1 + 2", "missing `)`"},
        {"(1 2)", "missing `)`"},
        {"1 +", "unexpected end of expression"},
        {"-", "unexpected end of expression"},
        {"a ==", "unexpected end of expression"},
        {"1.2.3", "bad number `1.2.3`"},
        {"\"open", "unterminated string"},
        {"", "empty expression"},
        {"x = 1", "unexpected char `=`"},
        {R"("s" + 'x')", "unexpected char `'`"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), std::string("error: ") + c.error) << c.text;
}

TEST(DslParseExpr, NestsAtMost64Levels) {
    // The 64 is written out here and in the rows below, not taken from `kDslMaxNesting`, so
    // changing that constant means changing this test as well.
    const std::string too_deep = "expression nested deeper than 64 levels";
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {repeated("(", 64) + "1" + repeated(")", 64), true},
        {repeated("(", 65) + "1" + repeated(")", 65), false},
        {repeated("!", 64) + "x", true},
        {repeated("!", 65) + "x", false},
        {repeated("-", 65) + "1", false},
        // Parentheses and prefix operators share one count.
        {repeated("-(", 32) + "1" + repeated(")", 32), true},
        {repeated("-(", 32) + "!1" + repeated(")", 32), false},
        // Closed levels no longer count.
        {repeated("(", 64) + "1" + repeated(")", 64) + " + " + repeated("(", 64) + "1" + repeated(")", 64), true},
    };
    // 32 times `-(` opens 64 levels, which just fits; the `!` added in the next row would be the
    // 65th. In the last row the first group brings the count back to 0, so another 64 fit.
    for (const auto& c : cases) {
        auto e = dsl_parse_expr(c.text);
        if (c.accepted) {
            // The streamed operands are evaluated only when the check fails, so `error()` is not
            // called on a success.
            EXPECT_TRUE(e) << c.text << ": " << e.error().message;
        } else {
            // ASSERT leaves the test here if the text was accepted, so the next line reads the
            // error of a real failure.
            ASSERT_FALSE(e) << c.text;
            EXPECT_EQ(e.error().message, too_deep) << c.text;
        }
    }
}

// `-1` is two tokens and each ` + 1` adds two, so 2 + 2 * 255 = 512. Starting from a plain `1`
// gives 1 + 2 * 256 = 513, one too many. The additions form a chain, so the nesting limit plays no
// part.
TEST(DslParseExpr, Accepts512TokensAndNoMore) {
    std::string text = "-1";
    for (int i = 0; i < 255; ++i) text += " + 1";
    EXPECT_TRUE(dsl_parse_expr(text));
    std::string longer = "1";
    for (int i = 0; i < 256; ++i) longer += " + 1";
    auto over = dsl_parse_expr(longer);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "expression has 513 tokens; the limit is 512");
}

}  // namespace
}  // namespace kelm::dsl
