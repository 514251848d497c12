/*
 * Feeds settings written as JSON through the spec reader and then check_approve_node, and compares
 * what comes out with either the prepared settings or the exact refusal text. Tests that look at
 * prepared values call check_json, while the tables of refusals go through outcome, which reduces
 * a result to one string. Nothing is shared between the tests, so they can run in any order. Many
 * inputs carry extra blanks or a second broken setting, to pin trimming and the order of the rules
 * as well as the rule named.
 */
#include "nodes/approve/approve_node_check.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::approve {
namespace {

// A text the reader itself refuses comes back with the prefix "unreadable: ". The expected
// messages in this file lack that prefix, so a reader failure cannot pass for a refusal by the
// check.
Result<PreparedApproveSettings> check_json(std::string_view json_text) {
    auto spec = core::read_json_text<ApproveNodeSpec>(json_text);
    if (!spec) return fail("unreadable: " + spec.error().message);
    return check_approve_node(*spec);
}

// Accepted and refused settings share one string form, so a table needs a single expected column.
// The prepared values are lost here.
std::string outcome(std::string_view json_text) {
    auto r = check_json(json_text);
    return r ? "ok" : r.error().message;
}

TEST(CheckApproveNode, AnIdAloneParksEveryRecordForEditors) {
    auto r = check_json(R"({"id":"a"})");
    ASSERT_TRUE(r) << r.error().message;
    // The role is the one setting here that gets a default when absent. The others stay unset, so
    // later code can tell "not given" from a given value.
    EXPECT_EQ(r->role, iam::Role::Editor);
    EXPECT_TRUE(r->users.empty());
    EXPECT_EQ(r->key, std::nullopt);
    EXPECT_FALSE(r->condition);
    EXPECT_EQ(r->timeout_ms, std::nullopt);
    EXPECT_EQ(r->escalate_after_ms, std::nullopt);
    EXPECT_EQ(r->amount_path, std::nullopt);
    EXPECT_EQ(r->currency_path, std::nullopt);
    EXPECT_EQ(r->currency, std::nullopt);
    EXPECT_EQ(r->title, std::nullopt);
    EXPECT_EQ(r->summary, std::nullopt);
}

TEST(CheckApproveNode, KeepsWhatTheNodeWorksWith) {
    auto r = check_json(
        R"({"id":"a","label":"Payments","title":" Pay ${order.id} ","summary":"fixed","when":" metadata.amount > 5000000 ",)"
        R"("role":" Admin ","users":["  ","fin.controller"," ops.lead ","fin.controller"],"timeout":"24h",)"
        R"("escalate_after":"4h","key":" ${order.id} ","amount":" metadata.amount ","currency_path":"metadata.ccy",)"
        R"("currency":" usd "})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->role, iam::Role::Admin);
    // The blank first entry is dropped and " ops.lead " is trimmed, but the second
    // "fin.controller" stays: the list is not turned into a set.
    EXPECT_EQ(r->users, (std::vector<std::string>{"fin.controller", "ops.lead", "fin.controller"}));
    ASSERT_TRUE(r->key);
    // One part only: the blanks around "${order.id}" are trimmed before the template is split.
    // Kept, they would become literal parts and end up in the rendered keys.
    EXPECT_EQ(r->key->parts(), (std::vector<TemplatePart>{{TemplatePart::Kind::placeholder, "order.id"}}));
    ASSERT_TRUE(r->condition);
    // The outer optional says that a program was compiled, the inner one that this program has a
    // `when` condition.
    EXPECT_TRUE(r->condition->condition);
    // 24 h is 24 * 3600 * 1000 = 86400000 ms, and 4 h is 14400000 ms, so the escalation comes
    // first as the check demands.
    EXPECT_EQ(r->timeout_ms, 86400000u);
    EXPECT_EQ(r->escalate_after_ms, 14400000u);
    EXPECT_EQ(r->amount_path, "metadata.amount");
    EXPECT_EQ(r->currency_path, "metadata.ccy");
    EXPECT_EQ(r->currency, "USD");
    ASSERT_TRUE(r->title);
    // Trimming touches only the ends of the title: the blank between "Pay" and the placeholder is
    // part of the literal and stays.
    EXPECT_EQ(r->title->parts(), (std::vector<TemplatePart>{{TemplatePart::Kind::literal, "Pay "},
                                                            {TemplatePart::Kind::placeholder, "order.id"}}));
    ASSERT_TRUE(r->summary);
    // A summary without placeholders is accepted as fixed text. The same would be refused for
    // `key`, which needs at least one.
    EXPECT_EQ(r->summary->placeholder_count(), 0u);
}

TEST(CheckApproveNode, ReadsEveryDurationFormToMilliseconds) {
    // Each entry is raw JSON, so the first is a number and the rest are quoted texts. They all
    // name one day: 1440 m is 1440 * 60 = 86400 seconds. Blanks around and inside the text and a
    // leading plus are accepted.
    for (const char* ttl : {"86400", R"("24h")", R"("1d")", R"("1440m")", R"(" 24 h ")", R"("+86400")"}) {
        auto r = check_json(std::string(R"({"id":"a","timeout":)") + ttl + "}");
        ASSERT_TRUE(r) << ttl << ": " << r.error().message;
        EXPECT_EQ(r->timeout_ms, 86400000u) << ttl;
    }
    // Both limits are themselves allowed: 366 days is 366 * 86400 = 31622400 seconds, and 1 s is
    // the least. In milliseconds the longest timeout is 31622400000, which does not fit in 32
    // bits, hence the 64-bit fields.
    auto longest = check_json(R"({"id":"a","timeout":31622400,"escalate_after":"1s"})");
    ASSERT_TRUE(longest) << longest.error().message;
    EXPECT_EQ(longest->timeout_ms, 31622400000u);
    EXPECT_EQ(longest->escalate_after_ms, 1000u);
    // Either may be set alone.
    auto escalate_only = check_json(R"({"id":"a","escalate_after":"4h"})");
    ASSERT_TRUE(escalate_only) << escalate_only.error().message;
    EXPECT_EQ(escalate_only->escalate_after_ms, 14400000u);
}

TEST(CheckApproveNode, CountsUserNamesInCharacters) {
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "\u00e9";  // 120 characters, 240 bytes
    // With its two outer blanks the name has 122 characters, so it passes only because trimming
    // comes before counting.
    auto r = check_json(R"({"id":"a","users":[" )" + wide + R"( "]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->users, std::vector<std::string>{wide});
    // One more letter makes 121 characters, the first length refused.
    EXPECT_EQ(outcome(R"({"id":"a","users":[")" + wide + R"(x"]})"), "`users` entries are at most 120 characters");
}

// The rules run in the order role, users, key, when, timeout,
// escalate_after, their order, amount, currency_path, currency, title,
// summary; each case also breaks a later rule where it can.
TEST(CheckApproveNode, RefusesWithTheFirstFailingRule) {
    // One character over kMaxApproveUserChars; the table also holds a name of exactly 120, which
    // passes.
    const std::string long_user(121, 'u');
    // The common tail of the duration refusals. The setting's name and the trimmed text go in
    // front of it, so " 24H " is quoted as '24H'; it is refused because the unit letters are lower
    // case only.
    const std::string not_duration = "is not a duration like 7d, 36h, 90m, 30s or seconds";
    struct Case {
        std::string json_text;
        std::string expected;  // "ok" or the message
    };
    // Where a case has two faults, the message of the earlier rule must win: role "viewer" hides
    // currency "US". Blank role, key, amount and currency count as absent, but an empty timeout is
    // refused. Limits are tried from both sides: 31622401 seconds is one over 366 days, an
    // escalation equal to the timeout is refused, and 1439 m (86340 seconds) against 86400 passes.
    const Case cases[] = {
        // role
        {R"({"id":"a","role":"viewer","currency":"US"})",
         "`role` must be operator, editor or admin (got 'viewer'): deciding is a write"},
        {R"({"id":"a","role":" chief "})",
         "`role` must be operator, editor or admin (got 'chief'): deciding is a write"},
        {R"({"id":"a","role":"  "})", "ok"},
        {R"({"id":"a","role":"OPERATOR"})", "ok"},
        // users
        {R"({"id":"a","users":["ana",")" + long_user + R"("],"key":"plain"})",
         "`users` entries are at most 120 characters"},
        {R"({"id":"a","users":[")" + std::string(120, 'u') + R"("]})", "ok"},
        // key
        {R"({"id":"a","key":"plain","when":"("})",
         "`key` has no ${path} placeholder: every record would share one key"},
        {R"({"id":"a","key":" ${order.id "})", "`key` has an unterminated `${` in '${order.id'"},
        {R"({"id":"a","key":"  "})", "ok"},
        // timeout
        {R"({"id":"a","timeout":"10x","escalate_after":"0"})", "`timeout` '10x' " + not_duration},
        {R"({"id":"a","timeout":" 24H "})", "`timeout` '24H' " + not_duration},
        {R"({"id":"a","timeout":"1.5h"})", "`timeout` '1.5h' " + not_duration},
        {R"({"id":"a","timeout":"-5"})", "`timeout` '-5' " + not_duration},
        {R"({"id":"a","timeout":""})", "`timeout` '' " + not_duration},
        {R"({"id":"a","timeout":0})", "`timeout` must be between 1 second and 366 days"},
        {R"({"id":"a","timeout":"0s"})", "`timeout` must be between 1 second and 366 days"},
        {R"({"id":"a","timeout":31622401})", "`timeout` must be between 1 second and 366 days"},
        // Only the setting's name changes; the quoted text stays as written.
        {R"({"id":"a","timeout":"`ttl`"})", "`timeout` '`ttl`' " + not_duration},
        // escalate_after
        {R"({"id":"a","escalate_after":"soon"})", "`escalate_after` 'soon' " + not_duration},
        {R"({"id":"a","timeout":"1d","escalate_after":"367d"})",
         "`escalate_after` must be between 1 second and 366 days"},
        {R"({"id":"a","timeout":"24h","escalate_after":"24h","amount":"a..b"})",
         "`escalate_after` must be shorter than `timeout`"},
        {R"({"id":"a","timeout":"1h","escalate_after":"2h"})", "`escalate_after` must be shorter than `timeout`"},
        {R"({"id":"a","timeout":86400,"escalate_after":"1439m"})", "ok"},
        // amount, trimmed
        {R"({"id":"a","amount":" metadata..amount ","currency_path":"."})",
         "`amount`: 'metadata..amount' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"a","amount":".amount"})", "`amount`: '.amount' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"a","amount":"amount."})", "`amount`: 'amount.' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"a","amount":"  "})", "ok"},
        // currency_path, trimmed
        {R"({"id":"a","currency_path":"ccy..code","currency":"US"})",
         "`currency_path`: 'ccy..code' is not a dot-path like `order.cost_centre`"},
        // currency, trimmed
        {R"({"id":"a","currency":" US ","title":"${"})",
         "`currency` must be a three-letter ISO 4217 code like USD (got 'US')"},
        {R"({"id":"a","currency":"U$D"})", "`currency` must be a three-letter ISO 4217 code like USD (got 'U$D')"},
        {R"({"id":"a","currency":"EURO"})", "`currency` must be a three-letter ISO 4217 code like USD (got 'EURO')"},
        {R"({"id":"a","currency":" "})", "ok"},
        // title, summary
        {R"({"id":"a","title":" ${t ","summary":"${"})", "`title` has an unterminated `${` in '${t'"},
        {R"({"id":"a","summary":"sum ${}"})", "`summary` has an empty `${}` placeholder in 'sum ${}'"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the JSON text tells which case
    // failed.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.json_text), c.expected) << c.json_text;
}

// The setting holds a bare condition, while the compiler is given a full `when` clause, so the
// check has to put the word in front. A blank setting is accepted and means no condition.
TEST(CheckApproveNode, CompilesTheWordWhenBeforeTheCondition) {
    EXPECT_EQ(outcome(R"({"id":"a","when":"  "})"), "ok");
    auto r = check_json(R"({"id":"a","when":"metadata.amount > 5000000"})");
    ASSERT_TRUE(r) << r.error().message;
    auto direct = dsl::dsl_compile("when metadata.amount > 5000000");
    ASSERT_TRUE(direct);
    // Stops the test before the program is dereferenced below. Only the presence of both
    // conditions is compared, not their content.
    ASSERT_TRUE(r->condition && r->condition->condition && direct->condition);
    // The setting yields a condition alone, with no assignments for the node to apply.
    EXPECT_EQ(r->condition->assignments.size(), 0u);
    // A condition that does not compile gives the compiler's own message.
    auto bad = dsl::dsl_compile("when metadata.amount >");
    ASSERT_FALSE(bad);
    // The compiler's message for the prefixed text is expected word for word after the setting's
    // name. The bad timeout "x" goes unreported because `when` is checked first.
    EXPECT_EQ(outcome(R"({"id":"a","when":"metadata.amount >","timeout":"x"})"), "`when`: " + bad.error().message);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::approve
