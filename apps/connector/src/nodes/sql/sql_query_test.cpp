/*
 * Feeds query texts and settings through compile_sql_query and compares the result, flattened by
 * outcome() into a single string, with the expected one. A success reads as the numbered text, a
 * bar and the parameter list; a failure is the bare error message. Several cases break two rules
 * at once, which fixes the order of the checks as well as their wording. One test calls
 * render_sql_placeholders directly, to see its numbering when placeholders are bad.
 */
#include "nodes/sql/sql_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kelm::pipeline::nodes::sql {
namespace {

// The id has to stay "q1", because the expected messages below contain it.
SqlNodeSpec spec_of(std::string query) {
    return SqlNodeSpec{.id = "q1", .query = std::move(query)};
}

// A parameter as the cases spell it: a path (with "?" when optional) or
// <reference>.
std::string describe(const SqlParam& p) {
    if (const auto* path = std::get_if<SqlParam::Path>(&p.value)) return path->path + (path->optional ? "?" : "");
    return "<" + std::get<SqlParam::Reference>(p.value).text + ">";
}

// The compiled text and its parameters ("text | a, b?, <secret:x>"), or the
// error.
std::string outcome(const SqlNodeSpec& spec) {
    // A statement without parameters ends in " |" with nothing after it, which the expected
    // strings have to repeat.
    auto compiled = compile_sql_query(spec);
    if (!compiled) return compiled.error().message;
    std::string out = compiled->text + " |";
    for (std::size_t i = 0; i < compiled->params.size(); ++i)
        out += (i == 0 ? " " : ", ") + describe(compiled->params[i]);
    return out;
}

// The message repeats the name three times, exactly as it was found, including blanks or line
// breaks.
std::string quoted(const std::string& name) {
    return "sql node 'q1': ${" + name + "} is inside a quoted string, where it would be sent as the literal text '${" +
           name + "}'. Put placeholders where a value goes, without quotes: WHERE col = ${" + name + "}";
}

const std::string kOneStatement = "sql node 'q1': one statement per node (found a ';')";
const std::string kPositional = "sql node 'q1': write ${path} placeholders, not $1/$2 (they are numbered for you)";
const std::string kDollar =
    "sql node 'q1': dollar-quoted strings ($$ \u2026 $$) are not supported in a sql node: use '\u2026' literals";
const std::string kUnterminatedQuote = "sql node 'q1': unterminated quote in the query";
const std::string kUnterminatedComment = "sql node 'q1': unterminated /* comment";
const std::string kRequired = "sql node 'q1': `query` is required";

struct Case {
    std::string query;
    std::string expected;
};

// EXPECT lets the loop go on after a mismatch, and the query is printed to tell the cases apart.
void expect_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome(spec_of(c.query)), c.expected) << c.query;
}

// Texts made up of blanks and semicolons can fail in two ways. "  ;; " is stripped to nothing and
// counts as missing, while " ; ;" keeps its first semicolon, because the blank stops the
// stripping, and counts as more than one statement.
TEST(CompileSqlQuery, TrimsTrailingSemicolonsAndNeedsAStatement) {
    expect_cases({
        {"SELECT 1", "SELECT 1 |"},
        {"SELECT 1;", "SELECT 1 |"},
        {"SELECT 1;;", "SELECT 1 |"},
        {"  SELECT 1 ;\n", "SELECT 1 |"},
        // Only semicolons are removed one after another; a blank between stops it.
        {"SELECT 1; ;", kOneStatement},
        {"", kRequired},
        {"  ;; ", kRequired},
        {" ; ;", kOneStatement},
        {"\u00a0;\u3000", kRequired},
    });
}

// Two placeholders share a number when they are equal after trimming, so ${ x } is ${x}, but ${x?}
// is a parameter of its own. In the third case `b` appears twice and gets $2 both times, with a?
// taking $3 in between. The text of a reference keeps the blank after "var:", as the expected
// <var: site> shows.
TEST(CompileSqlQuery, NumbersPlaceholdersByParameter) {
    expect_cases({
        {"SELECT * FROM t WHERE a = ${x} AND b = ${x}", "SELECT * FROM t WHERE a = $1 AND b = $1 | x"},
        {"WHERE a = ${x} AND b = ${x?} AND c = ${ x }", "WHERE a = $1 AND b = $2 AND c = $1 | x, x?"},
        {"SELECT ${a}, ${b}, ${a?}, ${b}", "SELECT $1, $2, $3, $2 | a, b, a?"},
        {"SELECT ${ order.lines.0.sku ? }", "SELECT $1 | order.lines.0.sku?"},
        {"SELECT ${a.b c}", "SELECT $1 | a.b c"},
        {"SELECT ${secret:db/pass}, ${ secret:vault:erp/x#token }, ${var:PLANT}, ${var: site }",
         "SELECT $1, $2, $3, $4 | <secret:db/pass>, <secret:vault:erp/x#token>, <var:PLANT>, <var: site>"},
        // The prefixes are case-sensitive: anything else is a record path.
        {"SELECT ${Secret:x}", "SELECT $1 | Secret:x"},
        // The name runs to the first closing brace.
        {"SELECT ${a${b}}", "SELECT $1} | a${b"},
        // Without a closing brace there is no placeholder.
        {"SELECT 1 WHERE x = '${' || ${y", "SELECT 1 WHERE x = '${' || ${y |"},
        {"SELECT ${a}; ", "SELECT $1 | a"},
        {"SELECT 1 $", "SELECT 1 $ |"},
        {"SELECT $a, $b FROM t", "SELECT $a, $b FROM t |"},
    });
}

// Semicolons, $1 and $$ lose their meaning inside quotes and comments, and the text there is
// passed on unchanged. A line comment ends at the newline, so a placeholder on the next line is
// numbered as usual.
TEST(CompileSqlQuery, ScansQuotesAndComments) {
    expect_cases({
        {"SELECT * FROM t WHERE name = 'O''Brien' AND id = ${id}",
         "SELECT * FROM t WHERE name = 'O''Brien' AND id = $1 | id"},
        {"SELECT 'a;b'", "SELECT 'a;b' |"},
        {"SELECT \"col;x\", '$1', '$$' FROM t", "SELECT \"col;x\", '$1', '$$' FROM t |"},
        {"SELECT ''", "SELECT '' |"},
        {"SELECT 1 -- no; more $1 $$", "SELECT 1 -- no; more $1 $$ |"},
        {"SELECT ${a} -- note\n, ${b}", "SELECT $1 -- note\n, $2 | a, b"},
        {"SELECT /* a; $1 */ ${a}", "SELECT /* a; $1 */ $1 | a"},
        {"SELECT 1 /* a */ /* b */", "SELECT 1 /* a */ /* b */ |"},
        {"WHERE name = 'abc", kUnterminatedQuote},
        {"WHERE name = \"abc", kUnterminatedQuote},
        {"WHERE name = 'it''", kUnterminatedQuote},
        {"SELECT /* open", kUnterminatedComment},
        // The comment needs its own closer after the opener.
        {"SELECT /*/ 1", kUnterminatedComment},
        // Comments do not nest: the first closer ends it.
        {"SELECT /* /* */ 1 */", "SELECT /* /* */ 1 */ |"},
    });
}

// Such a placeholder is refused instead of being bound, since the server would see $1 as part of
// the literal or comment. How far the reported name runs depends on the kind of section, as the
// cases with a missing brace show.
TEST(CompileSqlQuery, RefusesPlaceholdersInsideQuotesAndComments) {
    expect_cases({
        {"WHERE a = '${x}'", quoted("x")},
        {"WHERE a = \"${x}\"", quoted("x")},
        {"SELECT 1 -- ${x}", quoted("x")},
        {"SELECT /* ${x} */ 1", quoted("x")},
        // The name is the inner text as written, untrimmed.
        {"WHERE a = '${ x }'", quoted(" x ")},
        // A block comment's name ends with the comment when no brace closes it there.
        {"/* ${x */SELECT 1", quoted("x */")},
        // In a quote or line comment it runs to the first brace anywhere later.
        {"WHERE a = '${x' AND b = 1}", quoted("x' AND b = 1")},
        {"SELECT 1 -- ${x\n, '}'", quoted("x\n, '")},
        // Only the first one counts.
        {"SELECT '${a}', '${b}'", quoted("a")},
        {"SELECT ${ok}, /* ${c} */ '${d}'", quoted("c")},
        // Without any brace later there is nothing to record.
        {"SELECT '${x'", "SELECT '${x' |"},
    });
}

TEST(CompileSqlQuery, RefusesMoreThanOneStatementNumberedParametersAndDollarQuoting) {
    expect_cases({
        {"SELECT 1; SELECT 2", kOneStatement},
        {"SELECT $1", kPositional},
        {"SELECT $12 + ${a}", kPositional},
        {"SELECT $$abc$$", kDollar},
        {"SELECT $tag$abc$tag$", kDollar},
        {"SELECT $_1$x$_1$", kDollar},
        {"SELECT ${a}", "SELECT $1 | a"},
        // Scan errors come first, then one statement, numbered parameters and
        // quoted placeholders in this order.
        {"SELECT 1; SELECT 'x", kUnterminatedQuote},
        {"SELECT $1; SELECT 'x", kUnterminatedQuote},
        {"SELECT $$; /* open", kDollar},
        {"SELECT '${a}', $1; SELECT 2", kOneStatement},
        {"SELECT '${a}', $1", kPositional},
    });
}

// The messages quote the inner text after trimming: "${  }" is reported as '${}', and "${ secret:a
// b }" without its outer blanks. An empty step in a path is malformed wherever it stands, at the
// start, in the middle or before the "?".
TEST(CompileSqlQuery, RefusesBadPlaceholders) {
    const auto malformed = [](const std::string& t) {
        return "sql node 'q1': empty or malformed placeholder '${" + t + "}'";
    };
    expect_cases({
        {"SELECT ${}", malformed("")},
        {"SELECT ${  }", malformed("")},
        {"SELECT ${?}", malformed("?")},
        {"SELECT ${a..b}", malformed("a..b")},
        {"SELECT ${.a}", malformed(".a")},
        {"SELECT ${a.?}", malformed("a.?")},
        {"SELECT ${secret:}", "sql node 'q1': '${secret:}' is not a valid secret reference"},
        {"SELECT ${ secret:a b }", "sql node 'q1': '${secret:a b}' is not a valid secret reference"},
        {"SELECT ${secret:local:x#k}", "sql node 'q1': '${secret:local:x#k}' is not a valid secret reference"},
        {"SELECT ${var:1x}", "sql node 'q1': '${var:1x}' is not a valid variable reference"},
        {"SELECT ${var:}", "sql node 'q1': '${var:}' is not a valid variable reference"},
        // The first bad placeholder in text order is the one reported.
        {"SELECT ${ok}, ${var:1x}, ${}", "sql node 'q1': '${var:1x}' is not a valid variable reference"},
    });
}

TEST(RenderSqlPlaceholders, NumbersEveryPlaceholderAndKeepsTheFirstError) {
    std::vector<SqlParam> params;
    std::optional<std::string> error;
    // The empty path takes $1, `a` takes $2 and the bad reference $3; the repeats then reuse $2
    // and $1, so five placeholders give three parameters.
    const auto text = render_sql_placeholders("${} ${a} ${secret:} ${a} ${}", "n", params, error);
    EXPECT_EQ(text, "$1 $2 $3 $2 $1");
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(describe(params[2]), "<secret:>");
    // "${secret:}" is bad too, but comes second and does not replace the message.
    EXPECT_EQ(error, "sql node 'n': empty or malformed placeholder '${}'");
}

// Neighbouring rules are broken together to show which one wins: a missing query comes before the
// mode, then `read_only`, `max_rows`, `into` and finally the scan of the statement. For example,
// "SELECT 'x" with `into` set to "a.b" reports `into`, not the open quote. Moving a check in
// compile_sql_query would change these messages.
TEST(CompileSqlQuery, ChecksSettingsBeforeTheStatementInOrder) {
    const std::string bad_mode = "sql node 'q1': mode must be \"query\" or \"execute\", got 'run'";
    const std::string read_only = "sql node 'q1': `read_only` cannot be combined with mode \"execute\"";
    const std::string max_rows = "sql node 'q1': `max_rows` must be at least 1";
    const std::string into = "sql node 'q1': `into` must be a plain field name (no dots, not starting with '_')";
    struct SettingsCase {
        SqlNodeSpec spec;
        std::string expected;
    };
    const SettingsCase cases[] = {
        {{.id = "q1", .query = " ; ", .mode = "run"}, kRequired},
        {{.id = "q1", .query = "SELECT 1", .mode = "run", .read_only = true}, bad_mode},
        {{.id = "q1", .query = "SELECT 1", .mode = "execute", .read_only = true, .max_rows = 0}, read_only},
        {{.id = "q1", .query = "SELECT 1", .mode = " execute ", .read_only = false}, "SELECT 1 |"},
        {{.id = "q1", .query = "SELECT 1", .mode = "query", .read_only = true}, "SELECT 1 |"},
        {{.id = "q1", .query = "SELECT 1", .into = "a.b", .max_rows = 0}, max_rows},
        {{.id = "q1", .query = "SELECT 1", .max_rows = 1}, "SELECT 1 |"},
        {{.id = "q1", .query = "SELECT 'x", .into = "a.b"}, into},
        {{.id = "q1", .query = "SELECT 1", .into = "_x"}, into},
        {{.id = "q1", .query = "SELECT 1", .into = "  "}, into},
        {{.id = "q1", .query = "SELECT 1", .into = ""}, into},
        {{.id = "q1", .query = "SELECT 1", .into = "rows."}, into},
        // The first-character test looks at the value as written.
        {{.id = "q1", .query = "SELECT 1", .into = " _x"}, "SELECT 1 |"},
        {{.id = "q1", .query = "SELECT 1", .into = "rows"}, "SELECT 1 |"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.spec), c.expected) << c.spec.query;
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
