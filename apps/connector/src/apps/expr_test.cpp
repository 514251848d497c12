/*
 * Table-driven tests of the app template language: parsing `${path|fallback}` texts into parts,
 * expanding them against a JSON context, checking which context roots a place may read, looking up
 * definition members, and checking `when` conditions. Most tests run a list of cases through one
 * function and print the case's text or label on failure, so a broken rule can be found from the
 * output. Error texts are compared word for word, which makes a changed message a failing test.
 * The last test reads its cases from a JSON file in the source checkout, so it needs the checkout
 * to be present at run time.
 */
#include "apps/expr.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kelm_testing/checkout_paths.hpp>

#include "apps/apps_test_support.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::J;

// Builds the expected expression part. A fallback of nullopt means the text had no `|`, while an
// empty string means a `|` with nothing after it; the parser must keep the two apart.
AppTemplateExpr expr(std::vector<AppPathStep> path, std::optional<std::string> fallback = std::nullopt) {
    return {std::move(path), std::move(fallback)};
}

TEST(AppTemplateParse, AcceptedTextsGiveTheirParts) {
    using Parts = std::vector<AppTemplatePart>;
    struct Case {
        std::string text;
        Parts parts;
    };
    // Spaces around the path are dropped but those in the fallback are kept, and the first `|`
    // ends the path, so `${a|b|c}` has the fallback `b|c`. Indexes are read as decimal numbers:
    // `[007]` is 7, `[+3]` is 3, and 18446744073709551615 is the largest value a 64-bit unsigned
    // step can hold. Empty text gives no parts at all rather than one empty string, and a `$`
    // without a brace is plain text.
    const std::vector<Case> cases = {
        {"Hello", {std::string("Hello")}},
        {"", {}},
        {"price: $5", {std::string("price: $5")}},
        {"${ input.name }", {expr({"input", "name"})}},
        {"${input.name|}", {expr({"input", "name"}, "")}},
        {"${a|b|c}", {expr({"a"}, "b|c")}},
        {"${a| spaced }", {expr({"a"}, " spaced ")}},
        {"${input.items[0].id}", {expr({"input", "items", std::uint64_t{0}, "id"})}},
        {"${input.grid[1][2]}", {expr({"input", "grid", std::uint64_t{1}, std::uint64_t{2}})}},
        {"${input.items[007]}", {expr({"input", "items", std::uint64_t{7}})}},
        {"${input.items[+3]}", {expr({"input", "items", std::uint64_t{3}})}},
        {"${a[18446744073709551615]}", {expr({"a", std::uint64_t{18446744073709551615ULL}})}},
        {"${_x.a-b}", {expr({"_x", "a-b"})}},
        {"${a}${b}", {expr({"a"}), expr({"b"})}},
        {" ${a}", {std::string(" "), expr({"a"})}},
        {"Order ${input.id} for ${user.name|friend}!",
         {std::string("Order "), expr({"input", "id"}), std::string(" for "), expr({"user", "name"}, "friend"),
          std::string("!")}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_app_template(c.text);
        // The test has to stop here on a failed parse, because the next line dereferences the
        // result. The streamed `error()` is evaluated only when the assertion fails.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.parts) << c.text;
    }
}

TEST(AppTemplateParse, EachFaultHasItsMessage) {
    // Starts with the closing quote of the rejected name, so a case supplies the opening quote and
    // the name: `'0` plus this text. An empty name, as in `${input..x}`, leaves just the opening
    // quote.
    const std::string not_a_name =
        "' is not a name (letters, digits, '_' or '-'; dotted path with optional [n] index, nothing else)";
    struct Case {
        std::string text;
        std::string message;
    };
    // An expression ends at the first `}`, so `${a${b}}` is reported as `${a${b}` with the name
    // `a${b`. A faulty path is quoted without its fallback, while an unclosed `${` quotes the
    // whole text. The index 18446744073709551616 is one more than 64 bits can hold and is refused
    // instead of wrapping to 0. In the last case the good `${a}` does not hide the fault in the
    // later expression.
    const std::vector<Case> cases = {
        {"Total ${input.n", "unclosed `${` in 'Total ${input.n'"},
        {"${}", "empty expression `${}`"},
        {"${   }", "empty expression `${}`"},
        {"${|x}", "empty expression `${}`"},
        {"${input.0}", "`${input.0}`: '0" + not_a_name},
        {"${rows.0.id}", "`${rows.0.id}`: '0" + not_a_name},
        {"${input.a b}", "`${input.a b}`: 'a b" + not_a_name},
        {"${input..x}", "`${input..x}`: '" + not_a_name},
        {"${0x|fallback}", "`${0x}`: '0x" + not_a_name},
        {"${a${b}}", "`${a${b}`: 'a${b" + not_a_name},
        {"${input.items[0}", "`${input.items[0}`: unclosed '['"},
        {"${input.items[]}", "`${input.items[]}`: '[]' is not an index"},
        {"${input.items[-1]}", "`${input.items[-1]}`: '[-1]' is not an index"},
        // The path is split at '.' before brackets are read.
        {"${input.items[1.5]}", "`${input.items[1.5]}`: unclosed '['"},
        {"${input.items[ 1]}", "`${input.items[ 1]}`: '[ 1]' is not an index"},
        {"${input.items[+]}", "`${input.items[+]}`: '[+]' is not an index"},
        {"${a[18446744073709551616]}", "`${a[18446744073709551616]}`: '[18446744073709551616]' is not an index"},
        {"${input.items[0]x}", "`${input.items[0]x}`: unexpected text after ']'"},
        {"ok ${a} then ${b.}", "`${b.}`: '" + not_a_name},
    };
    for (const auto& c : cases) {
        auto parsed = parse_app_template(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.message) << c.text;
    }
}

TEST(AppTemplateExpand, WholeTemplatesKeepTheirTypeAndInterpolationGivesText) {
    // The members of `o` are written b before a on purpose: nlohmann::json keeps object keys
    // sorted, so its text form is expected with a first.
    const json ctx = J(R"({"input": {"count": 3, "flag": false, "empty": "", "nul": null, "tags": ["a", "b"],
                                     "rows": [{"id": 1}, {"id": 2}], "o": {"b": 1, "a": [1, 2]}, "f": 1.5, "g": 1.0}})");
    struct Case {
        std::string text;
        json expected;
    };
    // A template that is the whole text yields the value itself, so `${input.count}` is the number
    // 3 and `n=${input.count}` is text. Missing, null and empty-string values all take the
    // fallback, which is text: `${input.missing|5}` gives "5", not 5. Without a fallback they
    // become null when the template stands alone and nothing inside other text. An index past the
    // end, or a step into a value of the wrong kind, counts as missing. Text that does not parse
    // comes back unchanged.
    const std::vector<Case> cases = {
        {"${input.count}", 3},
        {"n=${input.count}", "n=3"},
        {"${ input.count }", 3},
        {"${input.flag}", false},
        {"${input.flag}!", "false!"},
        {"${input.empty|anon}", "anon"},
        {"${input.nul|anon}", "anon"},
        {"${input.missing|anon}", "anon"},
        {"${input.empty}", nullptr},
        {"${input.nul}", nullptr},
        {"${input.missing}", nullptr},
        {"${input.missing|5}", "5"},
        {"${input.missing|}", ""},
        {"x${input.missing}y", "xy"},
        {"x${input.missing|-}y", "x-y"},
        {"${input.tags}", J(R"(["a", "b"])")},
        {"tags: ${input.tags}", R"(tags: ["a","b"])"},
        {"${input.o}", J(R"({"a": [1, 2], "b": 1})")},
        {"o=${input.o}", R"(o={"a":[1,2],"b":1})"},
        {"${input.o.a[5]}", nullptr},
        {"${input.rows[1].id}", 2},
        {"${input.rows[9].id}", nullptr},
        {"${input.rows.first}", nullptr},
        {"${input.count[0]}", nullptr},
        {"${input.f} ${input.g}", "1.5 1.0"},
        {"${input.rows.1.id}", "${input.rows.1.id}"},
        {"Total ${input.n", "Total ${input.n"},
        {"price: $5", "price: $5"},
    };
    // Comparing as JSON also checks the type, since the number 3 and the string "3" are unequal.
    for (const auto& c : cases) EXPECT_EQ(expand_app_template(c.text, ctx), c.expected) << c.text;
}

// Evaluation goes down into objects and lists but changes values only: the key `${row.key}` stays
// as written although its template would resolve to K1. Numbers, null and booleans pass through,
// and `amount` becomes the number 12.5 because its template is the whole string.
TEST(AppTemplateExpand, ValuesAreEvaluatedMemberByMemberWithNamesKept) {
    const json ctx = J(R"({"row": {"difference": 12.5, "key": "K1"}})");
    const json value = J(R"({"amount": "${row.difference}", "title": "Exception ${row.key}", "${row.key}": "x",
                             "list": ["${row.key}", 4, null, true], "n": 7})");
    EXPECT_EQ(
        eval_app_template(value, ctx),
        J(R"({"amount": 12.5, "title": "Exception K1", "${row.key}": "x", "list": ["K1", 4, null, true], "n": 7})"));
}

TEST(AppTemplateContext, CarriesCallerAppAndTimeWithOffset) {
    iam::Identity caller;
    caller.name = "ana";
    caller.role = iam::Role::Editor;
    // The second member counts nanoseconds: 120'000'000 is 0.12 s, which appears as `.120` in
    // `now`.
    core::Instant at{1'793'347'964, 120'000'000};  // 2026-10-30T08:12:44.12Z
    auto ctx = app_template_context(J(R"({"id": 4})"), caller, "orders", "order-desk", at);
    // The caller has no email yet, and the context then carries an explicit null instead of
    // leaving the member out.
    EXPECT_EQ(ctx, J(R"({"input": {"id": 4}, "user": {"name": "ana", "email": null, "role": "editor"},
                         "app": {"id": "orders", "slug": "order-desk"}, "now": "2026-10-30T08:12:44.120+00:00"})"));
    caller.email = "ana@example.com";
    // With zero nanoseconds the fraction is left out entirely, not written as `.000`.
    auto whole = app_template_context(json::object(), caller, "a", "a", core::Instant{1'793'347'964, 0});
    EXPECT_EQ(whole["now"], "2026-10-30T08:12:44+00:00");
    EXPECT_EQ(whole["user"]["email"], "ana@example.com");
}

TEST(AppTemplateCheck, RootsAreLimitedByPlace) {
    struct Case {
        std::string label;
        json value;
        // A span does not own its elements, so the root lists must outlive the cases.
        std::span<const std::string_view> roots;
        std::string path;
        std::vector<Finding> expected;
    };
    // The tail of the message names the permitted roots in list order, so reordering or extending
    // a root list changes these texts too.
    const std::string server = "(use input, user, app, now)";
    const std::string browser = "(use params, row, form, user, app, now, data)";
    // Findings are expected in the order the value is walked. In the nested case `a` is reported
    // before `b[1]`, although `b` is written first, because object keys are sorted. A text that
    // does not parse yields the parser's message alone: `${row.a} ${` says nothing about `row`,
    // which would be refused in a text that parsed.
    const std::vector<Case> cases = {
        {"source reading a row",
         "${row.key}",
         kServerTemplateRoots,
         "sources.report.id",
         {{"sources.report.id", "`${row\u2026}` is not available here " + server}}},
        {"source reading input", "${input.x}", kServerTemplateRoots, "sources.report.id", {}},
        {"component reading input",
         "${input.x}",
         kBrowserTemplateRoots,
         "pages[0].components[2].title",
         {{"pages[0].components[2].title", "`${input\u2026}` is not available here " + browser}}},
        {"navigation reading a row",
         "${row.x}",
         kNavigationTemplateRoots,
         "navigation.items[0].label",
         {{"navigation.items[0].label", "`${row\u2026}` is not available here (use params, user, app, now)"}}},
        {"a root used twice is reported twice",
         "${row.a} and ${row.b} for ${user.name}",
         kServerTemplateRoots,
         "p",
         {{"p", "`${row\u2026}` is not available here " + server},
          {"p", "`${row\u2026}` is not available here " + server}}},
        {"nested values carry their paths",
         J(R"({"b": ["ok", "${bad"], "a": {"c": "${rows.0}"}, "n": 1})"),
         kServerTemplateRoots,
         "actions.x.data",
         {{"actions.x.data.a.c",
           "`${rows.0}`: '0' is not a name (letters, digits, '_' or '-'; dotted path with optional [n] index, nothing "
           "else)"},
          {"actions.x.data.b[1]", "unclosed `${` in '${bad'"}}},
        {"an unparseable text stops at the parser's message",
         "${row.a} ${",
         kServerTemplateRoots,
         "p",
         {{"p", "unclosed `${` in '${row.a} ${'"}}},
        {"plain values give nothing", J(R"([1, true, null, "plain $ text"])"), kServerTemplateRoots, "p", {}},
    };
    for (const auto& c : cases) {
        // Findings are collected through a reference, so a list made anew for each case keeps the
        // cases apart.
        std::vector<Finding> findings;
        check_templates(c.value, c.roots, c.path, findings);
        EXPECT_EQ(findings, c.expected) << c.label;
    }
}

// A lookup evaluates the definition's member first and turns to the input's member of the same
// name when that gives no usable text. Results are text, so the input's number 7 is expected as
// "7" and true as "true".
TEST(AppTemplateLookup, DefinitionMembersFallBackToTheInput) {
    const json input = J(R"({"id": 7, "flag": true, "blank": ""})");
    // Holds the same values as `input`: templates read them through the context, while the
    // fallback reads `input` directly.
    const json ctx = J(R"({"input": {"id": 7, "flag": true, "blank": ""}})");
    struct Case {
        std::string label;
        json definition;
        std::string name;
        std::optional<std::string> expected;
    };
    // An empty result counts as no result on both sides: `${input.blank}` falls through to the
    // input's `id`, and the empty `blank` in the input gives nullopt. A list, or a definition that
    // is not an object, falls through as well.
    const std::vector<Case> cases = {
        {"template member", J(R"({"id": "${input.id}"})"), "id", "7"},
        {"member left out", J(R"({})"), "id", "7"},
        {"member evaluating to empty", J(R"({"id": "${input.blank}"})"), "id", "7"},
        {"member that is a list", J(R"({"id": ["x"]})"), "id", "7"},
        {"literal member", J(R"({"id": "A-1"})"), "id", "A-1"},
        {"boolean input", J(R"({})"), "flag", "true"},
        {"empty input member", J(R"({})"), "blank", std::nullopt},
        {"neither", J(R"({})"), "other", std::nullopt},
        {"definition not an object", J(R"("x")"), "id", "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_field_lookup(c.definition, c.name, ctx, input), c.expected) << c.label;

    // The last argument names the member to read on the fallback side, for when it differs from
    // the definition's: `event_type` here, `type` there.
    const json filters = J(R"({"type": "order.created"})");
    EXPECT_EQ(app_field_lookup_or(J("{}"), "event_type", ctx, filters, "type"), "order.created");
    EXPECT_EQ(app_field_lookup_or(J(R"({"event_type": "x.y"})"), "event_type", ctx, filters, "type"), "x.y");
}

// The two helpers treat empty text differently. `object_string_member` returns a string member as
// it stands, empty or with its template unevaluated, whereas `value_as_text` gives nullopt for an
// empty string, null or a list.
TEST(AppTemplateLookup, StringMembersAndValueTexts) {
    EXPECT_EQ(object_string_member(J(R"({"type": ""})"), "type"), "");
    EXPECT_EQ(object_string_member(J(R"({"type": "${input.t}"})"), "type"), "${input.t}");
    EXPECT_EQ(object_string_member(J(R"({"type": 5})"), "type"), std::nullopt);
    EXPECT_EQ(object_string_member(J(R"(["type"])"), "type"), std::nullopt);

    EXPECT_EQ(value_as_text(json(false)), "false");
    EXPECT_EQ(value_as_text(json(2.0)), "2.0");
    EXPECT_EQ(value_as_text(json(-4)), "-4");
    EXPECT_EQ(value_as_text(json("")), std::nullopt);
    EXPECT_EQ(value_as_text(json(nullptr)), std::nullopt);
    EXPECT_EQ(value_as_text(J("[1]")), std::nullopt);
}

TEST(AppCondition, SearchesSkipTemplateSpans) {
    // The template takes positions 0 to 8 and a space position 9, so the first operator outside it
    // is at 10. An unclosed `${` hides what follows it, but an operator before it is still found.
    EXPECT_EQ(find_outside_templates("${a || b} || c", "||"), 10u);
    EXPECT_EQ(find_outside_templates("${a || b", "||"), std::nullopt);
    EXPECT_EQ(find_outside_templates("x == ${a", "=="), 2u);
    // A separator at the very end leaves an empty last part, which the condition check can then
    // report as `a ||`.
    EXPECT_THAT(split_outside_templates("a||${b||c}||", "||"), ::testing::ElementsAre("a", "${b||c}", ""));
    EXPECT_THAT(split_outside_templates(" plain ", "&&"), ::testing::ElementsAre(" plain "));
}

TEST(AppCondition, MalformedConditionsGiveOneError) {
    const std::string empty_part = "condition has an empty part (check `&&`, `||` and `!`)";
    const std::string eq = "`==` needs one value on each side, e.g. `${params.view} == sales`";
    const std::string ne = "`!=` needs one value on each side, e.g. `${params.view} == sales`";
    struct Case {
        std::string text;
        std::optional<std::string> message;
    };
    // Operators inside a template do not count, so `${a && b}` is one value. An empty condition is
    // accepted, but an empty part beside an operator is not. `!= x` is a comparison lacking its
    // left side, not a negation of `= x`. When a part mixes both comparisons, as in `a == b != c`,
    // the `==` message is expected. The last case has two faults and expects just the first.
    const std::vector<Case> cases = {
        {"${user.role} == admin || ${params.view} != list", std::nullopt},
        {"!${params.id}", std::nullopt},
        {"!!${params.id}", std::nullopt},
        {"${params.report}", std::nullopt},
        {"${a && b}", std::nullopt},
        {"${params.name} == Zo\u00eb && ${params.city} != M\u00fcnchen", std::nullopt},
        {"", std::nullopt},
        {"== admin", eq},
        {"${x} ==", eq},
        {"a == b == c", eq},
        {"a == b != c", eq},
        {"a && && b", empty_part},
        {"!", empty_part},
        {"  ! ", empty_part},
        {"a ||", empty_part},
        {"!= x", ne},
        {"a != ", ne},
        {"a && && b || == x", empty_part},
    };
    for (const auto& c : cases) {
        // A new report per case lets the comparison below demand exactly one error.
        ValidationReport report;
        check_app_condition(report, json{{"when", c.text}}, "when", "pages[0].components[1]");
        EXPECT_TRUE(report.warnings.empty());
        if (!c.message) {
            EXPECT_TRUE(report.errors.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(report.errors, (std::vector<Finding>{{"pages[0].components[1].when", *c.message}})) << c.text;
    }
    // A `when` that is missing or not a string adds no error from this check.
    ValidationReport report;
    check_app_condition(report, J(R"({"when": 5})"), "when", "p");
    check_app_condition(report, J(R"({})"), "when", "p");
    EXPECT_TRUE(report.errors.empty());
}

// The dashboard evaluates component templates with its own copy of these
// rules; both read this table, and the side names the one rule in which the
// browser's answer differs.
TEST(AppTemplateEval, SharedCasesAgreeWithTheBrowser) {
    const auto cases = kelm::checkout::source_dir() / "web" / "src" / "apps" / "template_cases.json";
    std::ifstream file(cases);
    // Stops the test with the path in the message; parsing an unopened stream would throw instead.
    ASSERT_TRUE(file) << cases;
    const auto table = json::parse(file);
    std::size_t checked = 0;
    // `at` throws on a missing key, so an incomplete row fails the test instead of being skipped.
    for (const auto& row : table.at("cases")) {
        if (row.at("side") == "browser") continue;
        const auto text = row.at("text").get<std::string>();
        EXPECT_EQ(expand_app_template(text, row.at("context")), row.at("expected")) << text;
        ++checked;
    }
    // Without this the test would pass on an empty table, or on one holding nothing but browser
    // rows.
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace kelm::apps
