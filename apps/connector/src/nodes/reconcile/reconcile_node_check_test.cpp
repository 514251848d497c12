/*
 * Pins down the settings check: what it keeps from valid settings, how it rounds the tolerance,
 * and which message it gives when several rules are broken. Most cases start as JSON text and pass
 * through check_json, so the reading of the spec is covered as well. Values that are easier or
 * only possible to set in memory start from two_sides instead. The expected messages are compared
 * in full, so a change of wording in the checks shows up here.
 */
#include "nodes/reconcile/reconcile_node_check.hpp"

#include <limits>
#include <string>
#include <string_view>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::reconcile {
namespace {

// The "unreadable" prefix keeps a JSON reading error from being mistaken for the message of a
// settings rule.
Result<PreparedReconcileSettings> check_json(std::string_view json_text) {
    auto spec = core::read_json_text<ReconcileNodeSpec>(json_text);
    if (!spec) return fail("unreadable: " + spec.error().message);
    return check_reconcile_node(*spec);
}

// Two ledger sides of one ledger, with the other settings absent.
ReconcileNodeSpec two_sides() {
    ReconcileNodeSpec spec;
    spec.id = "r";
    spec.name = "daily";
    spec.left.ledger = "p";
    spec.left.side = "a";
    spec.right.ledger = "p";
    spec.right.side = "b";
    return spec;
}

// Folds success and failure into one string, so that a table row needs a single expected value.
std::string outcome(std::string_view json_text) {
    auto r = check_json(json_text);
    return r ? "ok" : r.error().message;
}

// Covers the two ends: first the required settings alone, to show the defaults, then all the
// optional node settings together.
TEST(CheckReconcileNode, KeepsTheSidesDayToleranceCapAndZone) {
    auto plain = check_json(R"({"id":"r","name":"daily","left":{"ledger":"payments","side":"hub"},)"
                            R"("right":{"ledger":"payments","side":"doku"}})");
    ASSERT_TRUE(plain) << plain.error().message;
    // Without a `label`, a ledger side is called by its side name, here `hub`.
    EXPECT_EQ(plain->left, (CheckedSide{LedgerSide{"payments", "hub"}, "hub"}));
    EXPECT_EQ(plain->right, (CheckedSide{LedgerSide{"payments", "doku"}, "doku"}));
    EXPECT_EQ(plain->day, std::nullopt);
    EXPECT_EQ(plain->tolerance_micro, 0);
    EXPECT_EQ(plain->max_exceptions, 1000u);
    // Asserted before the name is read, since a null zone could not be dereferenced.
    ASSERT_NE(plain->zone, nullptr);
    EXPECT_EQ(plain->zone->name(), "UTC");

    auto full = check_json(R"({"id":"r","name":"bank.v2","left":{"ledger":"payments","side":"hub"},)"
                           R"("right":{"from":"statement.rows","key":"ref","amount":"amt"},"day":" ${report_day} ",)"
                           R"("tolerance":0.01,"max_exceptions":50000,"timezone":"Asia/Jakarta"})");
    ASSERT_TRUE(full) << full.error().message;
    // A record side has no side name to borrow, so its label falls back to its position, `right`.
    EXPECT_EQ(full->right, (CheckedSide{RecordSide{"statement.rows", "ref", "amt"}, "right"}));
    // An assertion, because the next line dereferences the optional. The template was given with
    // blanks around it and must still hold its one placeholder.
    ASSERT_TRUE(full->day);
    EXPECT_EQ(full->day->placeholder_count(), 1u);
    // 0.01 times 1000000 is 10000.
    EXPECT_EQ(full->tolerance_micro, 10000);
    EXPECT_EQ(full->max_exceptions, 50000u);
    EXPECT_EQ(full->zone->name(), "Asia/Jakarta");
}

TEST(CheckReconcileNode, KeepsTheToleranceInMillionthsRoundedHalfAwayFromZero) {
    struct Case {
        double tolerance;
        std::int64_t micro;
    };
    // 0.0000005 is half a millionth and rounds up to 1, while 0.0000004 is below half and becomes
    // 0. 1e9 is the largest tolerance allowed and gives 1e15, well inside 64 bits.
    const Case cases[] = {
        {0.01, 10000}, {0.0000005, 1}, {0.0000004, 0}, {1.5, 1500000}, {1e9, 1000000000000000}, {0, 0},
    };
    for (const auto& c : cases) {
        ReconcileNodeSpec spec = two_sides();
        spec.tolerance = c.tolerance;
        auto r = check_reconcile_node(spec);
        // Stops at the first refused value, because the result is dereferenced on the next line.
        ASSERT_TRUE(r) << c.tolerance << ": " << r.error().message;
        EXPECT_EQ(r->tolerance_micro, c.micro) << c.tolerance;
    }
}

// The rules run in the order name, left, right, same side, same label, day,
// tolerance, max_exceptions, timezone; cases break later rules too.
TEST(CheckReconcileNode, RefusesWithTheFirstFailingRule) {
    // JSON fragments without outer braces, to be joined into the cases. `doku` gives a valid left
    // side alone, so a case can supply its own right side; `two` gives a valid pair, so that the
    // later rules are reached.
    const std::string doku = R"("left":{"ledger":"payments","side":"doku"})";
    const std::string two = R"("left":{"ledger":"p","side":"a"},"right":{"ledger":"p","side":"b"})";
    struct Case {
        std::string json_text;
        std::string expected;  // "ok" or the message
    };
    // Many rows break a second, later rule to prove the order. The first has a blank in the name
    // and an empty right side, and the name must be reported; a tolerance of -1 beside two equal
    // ledger sides must yield the message about the sides. Rows expecting "ok" mark the accepted
    // edge, such as 1000000000 for the tolerance and 1 for the cap, next to rows just past it,
    // such as 0 and 50001.
    const Case cases[] = {
        {R"({"id":"r","name":"daily report",)" + doku + R"(,"right":{}})",
         "`name` must be 1-64 characters of letters, digits, '-', '_' or '.' (got 'daily report')"},
        {R"({"id":"r","name":"d","left":{"ledger":"p"},"right":{}})", "`left` needs both `ledger` and `side`"},
        {R"({"id":"r","name":"d","left":{"ledger":"p","side":"a","from":"x"},"right":{}})",
         "`left` mixes a ledger side (`ledger`+`side`) with a record side (`from`+`key`): use one"},
        {R"({"id":"r","name":"d",)" + doku + R"(,"right":{}})",
         "`right` needs a ledger side (`ledger` + `side`) or a record side (`from` + `key`)"},
        {R"({"id":"r","name":"d",)" + doku + R"(,"right":{"from":"rows..x","key":"id"}})",
         "`right.from`: 'rows..x' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"r","name":"d",)" + doku + R"(,"right":{"ledger":"payments","side":"doku"},"tolerance":-1})",
         "`left` and `right` are the same ledger side: nothing to compare"},
        // Labels set apart two ledger sides that are the same: still refused.
        {R"({"id":"r","name":"d","left":{"ledger":"p","side":"s","label":"x"},)"
         R"("right":{"ledger":"p","side":"s","label":"y"}})",
         "`left` and `right` are the same ledger side: nothing to compare"},
        {R"({"id":"r","name":"d",)" + doku + R"(,"right":{"ledger":"refunds","side":"doku"},"day":"x"})",
         "`left` and `right` are both called 'doku': give them a `label`"},
        {R"({"id":"r","name":"d",)" + doku + R"(,"right":{"ledger":"refunds","side":"doku","label":"refunds"}})", "ok"},
        {R"({"id":"r","name":"d","left":{"from":"a","key":"k"},"right":{"from":"b","key":"k","label":"left"}})",
         "`left` and `right` are both called 'left': give them a `label`"},
        {R"({"id":"r","name":"d","left":{"from":"a","key":"k"},"right":{"from":"b","key":"k"}})", "ok"},
        // Labels compare byte for byte.
        {R"({"id":"r","name":"d","left":{"from":"a","key":"k","label":"Bank"},"right":{"from":"b","key":"k",)"
         R"("label":"bank"}})",
         "ok"},
        // day, trimmed
        {R"({"id":"r","name":"d",)" + two + R"(,"day":" 2026-10-30 ","tolerance":-1})",
         "`day` '2026-10-30' has no ${path} placeholder (omit it for yesterday)"},
        {R"({"id":"r","name":"d",)" + two + R"(,"day":"${d"})", "`day` has an unterminated `${` in '${d'"},
        {R"({"id":"r","name":"d",)" + two + R"(,"day":"  "})", "ok"},
        // tolerance
        {R"({"id":"r","name":"d",)" + two + R"(,"tolerance":-0.5,"max_exceptions":0})",
         "`tolerance` must be a number between 0 and 1000000000"},
        {R"({"id":"r","name":"d",)" + two + R"(,"tolerance":1e10})",
         "`tolerance` must be a number between 0 and 1000000000"},
        {R"({"id":"r","name":"d",)" + two + R"(,"tolerance":1000000000})", "ok"},
        // max_exceptions
        {R"({"id":"r","name":"d",)" + two + R"(,"max_exceptions":0,"timezone":"x"})",
         "`max_exceptions` must be between 1 and 50000"},
        {R"({"id":"r","name":"d",)" + two + R"(,"max_exceptions":50001})",
         "`max_exceptions` must be between 1 and 50000"},
        {R"({"id":"r","name":"d",)" + two + R"(,"max_exceptions":1})", "ok"},
        // timezone
        {R"({"id":"r","name":"d",)" + two + R"(,"timezone":" Nowhere "})",
         "`timezone` 'Nowhere' is not an IANA zone like Asia/Jakarta"},
    };
    // The JSON text is printed on a mismatch, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.json_text), c.expected) << c.json_text;
}

// A value built in memory may hold what JSON text cannot.
TEST(CheckReconcileNode, RefusesAToleranceThatIsNotFinite) {
    // JSON has no literal for infinity or NaN, so the value is set on the struct directly.
    ReconcileNodeSpec spec = two_sides();
    // The two values test different things: infinity would also fail the upper bound, but NaN is
    // caught by the finiteness test alone.
    for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        spec.tolerance = bad;
        auto r = check_reconcile_node(spec);
        // An assertion, so that the error is read only when there is one.
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "`tolerance` must be a number between 0 and 1000000000");
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::reconcile
