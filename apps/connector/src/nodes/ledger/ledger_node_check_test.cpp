/*
 * Feeds JSON texts through the settings reader and then through check_ledger_node, as one step.
 * The first test looks at what the check keeps: templates, retention and zone, with their
 * defaults. The second is a table of settings, each with the message it must give or "ok", and it
 * pins both the wording and the order of the rules.
 */
#include "nodes/ledger/ledger_node_check.hpp"

#include <string>
#include <string_view>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::ledger {
namespace {

// A text the reader itself refuses gets the prefix "unreadable: ", so a slip in a test's JSON
// cannot be taken for a refusal by the check.
Result<PreparedLedgerSettings> check_json(std::string_view json_text) {
    auto spec = core::read_json_text<LedgerNodeSpec>(json_text);
    if (!spec) return fail("unreadable: " + spec.error().message);
    return check_ledger_node(*spec);
}

TEST(CheckLedgerNode, KeepsTheTemplatesRetentionAndZone) {
    auto plain = check_json(R"({"id":"l","ledger":"payments","side":"doku","key":"${payment.id}"})");
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->key.placeholder_count(), 1u);
    // An absent day stays empty rather than becoming a date, because today has to be worked out
    // for each record. Retention and zone do get their defaults here.
    EXPECT_EQ(plain->day, std::nullopt);
    EXPECT_EQ(plain->reference, std::nullopt);
    EXPECT_EQ(plain->retention_days, 90u);
    ASSERT_NE(plain->zone, nullptr);
    EXPECT_EQ(plain->zone->name(), "UTC");

    // Day, reference and timezone are given with blanks around them, to show that the check keeps
    // them trimmed. Adjacent raw strings join into one JSON text.
    auto full =
        check_json(R"({"id":"l","ledger":"payments","side":"hub","key":"${order.id}","amount":"payment.amount",)"
                   R"("day":" ${payment.paid_at} ","reference":" inv ${invoice} ","retention_days":3650,)"
                   R"("timezone":" Asia/Jakarta "})");
    ASSERT_TRUE(full) << full.error().message;
    ASSERT_TRUE(full->day);
    // A single part proves the trimming: with its outer blanks kept, the template would have text
    // before and after the placeholder.
    EXPECT_EQ(full->day->parts(), (std::vector<TemplatePart>{{TemplatePart::Kind::placeholder, "payment.paid_at"}}));
    ASSERT_TRUE(full->reference);
    // " inv ${invoice} " loses only its outer blanks; the one between "inv" and the placeholder
    // belongs to the text and stays.
    EXPECT_EQ(full->reference->parts().front().text, "inv ");
    EXPECT_EQ(full->retention_days, 3650u);
    EXPECT_EQ(full->zone->name(), "Asia/Jakarta");

    // Blank day, reference, amount and timezone count as not given.
    auto blanks = check_json(
        R"({"id":"l","ledger":"p","side":"s","key":"${k}","amount":"  ","day":" ","reference":"","timezone":" "})");
    ASSERT_TRUE(blanks) << blanks.error().message;
    EXPECT_EQ(blanks->day, std::nullopt);
    EXPECT_EQ(blanks->reference, std::nullopt);
    EXPECT_EQ(blanks->zone->name(), "UTC");
}

// The rules run in the order ledger, side, key, day, reference, amount,
// retention_days, timezone; each case also breaks a later rule where it can.
TEST(CheckLedgerNode, RefusesWithTheFirstFailingRule) {
    // One character past the longest name allowed, and the longest itself, so that both sides of
    // the limit are tried.
    const std::string side_65(65, 's');
    const std::string side_64(64, 's');
    // Has no outer braces, so a case can put them around it; these are the four required members
    // with valid values.
    const std::string base = R"("id":"l","ledger":"payments","side":"doku","key":"${id}")";
    struct Case {
        std::string json_text;
        std::string expected;  // "ok" or the message
    };
    // The second case breaks ledger, side and key at once and must report the ledger. Likewise a
    // retention of 3651 beside the zone "x" must report the retention. Retention is tried at 0, 1,
    // 3650 and 3651, the values on either side of both limits. Where a name is spliced in, the raw
    // string stops just after the opening quote of `side`, and the next one begins with its
    // closing quote.
    const Case cases[] = {
        {"{" + base + "}", "ok"},
        {R"({"id":"l","ledger":"pay ments","side":"","key":"x"})",
         "`ledger` must be 1-64 characters of letters, digits, '-', '_' or '.' (got 'pay ments')"},
        {R"({"id":"l","ledger":"","side":"s","key":"x"})",
         "`ledger` must be 1-64 characters of letters, digits, '-', '_' or '.' (got '')"},
        {R"({"id":"l","ledger":"payments","side":"do ku","key":"x"})",
         "`side` must be 1-64 characters of letters, digits, '-', '_' or '.' (got 'do ku')"},
        {R"({"id":"l","ledger":"payments","side":")" + side_65 + R"(","key":"x"})",
         "`side` must be 1-64 characters of letters, digits, '-', '_' or '.' (got '" + side_65 + "')"},
        {R"({"id":"l","ledger":"payments","side":")" + side_64 + R"(","key":"${k}"})", "ok"},
        // key, as written
        {R"({"id":"l","ledger":"p","side":"s","key":"order","day":"2026"})",
         "`key` 'order' has no ${path} placeholder: every record would share one key"},
        {R"({"id":"l","ledger":"p","side":"s","key":" order "})",
         "`key` ' order ' has no ${path} placeholder: every record would share one key"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${order.id"})", "`key` has an unterminated `${` in '${order.id'"},
        // day, trimmed
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","day":" 2026-10-30 ","reference":"${"})",
         "`day` '2026-10-30' has no ${path} placeholder (omit it to use today)"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","day":" ${} "})",
         "`day` has an empty `${}` placeholder in '${}'"},
        // reference, trimmed; no placeholder needed
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","reference":"fixed"})", "ok"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","reference":" ${r ","amount":"a..b"})",
         "`reference` has an unterminated `${` in '${r'"},
        // amount, trimmed
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","amount":"payment..amount","retention_days":0})",
         "`amount`: 'payment..amount' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","amount":".amount"})",
         "`amount`: '.amount' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","amount":"amount. "})",
         "`amount`: 'amount.' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","amount":" .amount"})",
         "`amount`: '.amount' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","amount":" total "})", "ok"},
        // retention_days
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","retention_days":3650})", "ok"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","retention_days":1})", "ok"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","retention_days":3651,"timezone":"x"})",
         "`retention_days` must be between 1 and 3650"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","retention_days":0})",
         "`retention_days` must be between 1 and 3650"},
        // timezone, trimmed
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","timezone":" Mars/Olympus "})",
         "`timezone` 'Mars/Olympus' is not an IANA zone like Asia/Jakarta"},
        {R"({"id":"l","ledger":"p","side":"s","key":"${k}","timezone":"asia/jakarta"})",
         "`timezone` 'asia/jakarta' is not an IANA zone like Asia/Jakarta"},
    };
    for (const auto& c : cases) {
        auto r = check_json(c.json_text);
        // An accepted text is turned into "ok", so one comparison serves both kinds of case.
        // EXPECT lets the loop go on after a mismatch, and the JSON printed with it tells which
        // case failed.
        EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.json_text;
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::ledger
