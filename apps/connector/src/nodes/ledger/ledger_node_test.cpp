/*
 * Runs ledger nodes against a reconcile store opened in a temporary directory and compares the
 * resulting table rows, outcomes and trace messages. A test adjusts the base settings through
 * `spec_with`, turns them into a checked node with `node`, sends one record at a time through
 * `run`, then reads the table back with `rows`. The nodes and `rows` share the fixture's store, so
 * records sent in one test add up there until the test ends. Store failures are provoked by
 * handing a node an error instead of a store, or by dropping its table.
 */
#include "nodes/ledger/ledger_node.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/records_test_support.hpp"
#include "flow/values/business_days.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::nodes::ledger {
namespace {

using nlohmann::json;
using reconcile_store::ReconcileStore;
using records::outcome::Continue;
using records::outcome::Fail;
using records::outcome::Retry;

// The base settings leave day, timezone and reference unset. `change` runs last, so it can add to
// or override any of them.
LedgerNodeSpec spec_with(std::function<void(LedgerNodeSpec&)> change = {}) {
    LedgerNodeSpec s{.id = "tally", .ledger = "payments", .side = "hub", .key = "${order.id}"};
    s.amount = "order.amount";
    if (change) change(s);
    return s;
}

class LedgerNodeTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so no rows carry over from one test to the next.
    void SetUp() override { store_ = ReconcileStore::open(dir_.path()).value(); }

    LedgerNode node(const LedgerNodeSpec& spec) {
        auto checked = check_ledger_node(spec);
        // The streamed error is evaluated only when the expectation fails, so a passing check does
        // not touch `error()`.
        EXPECT_TRUE(checked) << checked.error().chain();
        return LedgerNode(spec, std::move(*checked), store_, pool_.get_executor());
    }
    // A null recorder means a real run that writes to the store. With a recorder the step is a dry
    // run.
    records::NodeOutcome run(const LedgerNode& n, json record, records::TestRecorder* recorder = nullptr) {
        records::StepContext ctx;
        ctx.recorder = recorder;
        return records::testing::run_step(io_, n, records::Frame::make(std::move(record), "webhook", "m1"), ctx);
    }
    // Gives one string per row, its columns joined by spaces in key order. SQL NULL is turned into
    // the text 'null', so an absent reference shows up in the comparison.
    std::vector<std::string> rows() {
        // Declared before the statement, so the lock is released only after the statement is gone.
        auto held = store_->lock().value();
        auto s = held.db()
                     .prepare(
                         "SELECT key, day, COALESCE(amount_micro, 'null'), COALESCE(ref, 'null'), seen FROM "
                         "ledger_entries ORDER BY key")
                     .value();
        std::vector<std::string> out;
        while (s.step().value()) {
            out.push_back(s.text(0) + " " + s.text(1) + " " + s.text(2) + " " + s.text(3) + " " + s.text(4));
        }
        return out;
    }

    // Members are destroyed in reverse order: the fixture drops its store first, then the pool
    // joins its thread, and the directory goes last.
    secrets::testing::TempDir dir_;
    // The steps' loop, declared before the pool it waits on.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<ReconcileStore> store_;
};

TEST_F(LedgerNodeTest, TalliesAndPassesTheRecordUnchanged) {
    // Jakarta is seven hours ahead of UTC, so 2026-10-30T23:30Z is 06:30 on 2026-10-31 there. The
    // second record gives that date directly, and both land in the same row.
    const auto n = node(spec_with([](auto& s) {
        s.day = "${order.paid_at}";
        s.timezone = "Asia/Jakarta";
        s.reference = "${order.ref}";
    }));
    const json first{{"order", {{"id", "A-1"}, {"amount", "10.5"}, {"paid_at", "2026-10-30T23:30:00Z"}, {"ref", "r"}}}};
    auto out = run(n, first);
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    EXPECT_EQ(std::get<Continue>(out).frames.at(0).value.get(), first);
    // The repeat has no reference: the row keeps none, and counts two.
    out = run(n, json{{"order", {{"id", "A-1"}, {"amount", 7}, {"paid_at", "2026-10-31"}}}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    // The later record replaces the amount instead of adding to it: 7 is stored as 7000000
    // millionths and the earlier 10.5 is gone. Only the seen count grows.
    EXPECT_EQ(rows(), (std::vector<std::string>{"A-1 2026-10-31 7000000 null 2"}));
}

TEST_F(LedgerNodeTest, UnreadableValuesFailOrPass) {
    struct Case {
        json record;
        std::string message;
    };
    // The first record lacks both the id and the day, and its message names the key, so the key is
    // reported ahead of the day. The text "1,000.00" is refused as an amount, although the test
    // above has "10.5" accepted as text.
    const Case cases[] = {
        {json{{"order", {{"amount", 1}}}}, "ledger key: `${order.id}` is missing or not a scalar in the record"},
        {json{{"order", {{"id", "A"}, {"amount", nullptr}, {"at", "2026-01-01"}}}},
         "ledger amount: `order.amount` is missing or not a number in the record"},
        {json{{"order", {{"id", "A"}, {"amount", "1,000.00"}, {"at", "2026-01-01"}}}},
         "ledger amount: `order.amount` is missing or not a number in the record"},
        {json{{"order", {{"id", "A"}, {"amount", 1}, {"at", "31.10.2026"}}}},
         "ledger day: '31.10.2026' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp"},
        {json{{"order", {{"id", "A"}, {"amount", 1}}}},
         "ledger day: `${order.at}` is missing or not a scalar in the record"},
    };
    // `on_missing` is left at its default here, which fails the record.
    const auto failing = node(spec_with([](auto& s) { s.day = "${order.at}"; }));
    const auto passing = node(spec_with([](auto& s) {
        s.day = "${order.at}";
        s.on_missing = OnMissing::pass;
    }));
    // Each record goes through both nodes, so the same message must appear as the failure and,
    // with its suffix, in the trace of the record passed on.
    for (const auto& c : cases) {
        auto out = run(failing, c.record);
        ASSERT_TRUE(std::holds_alternative<Fail>(out)) << c.message;
        EXPECT_EQ(std::get<Fail>(out).message, c.message);
        EXPECT_EQ(std::get<Fail>(out).trace.back().message, c.message);
        out = run(passing, c.record);
        ASSERT_TRUE(std::holds_alternative<Continue>(out)) << c.message;
        EXPECT_EQ(std::get<Continue>(out).frames.at(0).trace.back().message, c.message + "; passed untallied");
    }
    // Checked once after the loop, this covers both nodes: a record passed on must leave no row
    // either.
    EXPECT_TRUE(rows().empty());
}

// A reference that cannot be rendered is stored as none and does not stop the record, unlike a key
// or day that cannot be rendered.
TEST_F(LedgerNodeTest, NoDayMeansTodayAndAMissingReferenceIsNone) {
    const auto n = node(spec_with([](auto& s) { s.reference = "${nope}"; }));
    ASSERT_TRUE(std::holds_alternative<Continue>(run(n, json{{"order", {{"id", "B"}, {"amount", 2}}}})));
    EXPECT_EQ(rows(), (std::vector<std::string>{"B " + pipeline::values::today_in_zone(nullptr) + " 2000000 null 1"}));
}

TEST_F(LedgerNodeTest, DryRunWritesNothing) {
    records::TestRecorder recorder;
    const auto n = node(spec_with());
    auto out = run(n, json{{"order", {{"id", "C"}, {"amount", 125000.5}}}}, &recorder);
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    const auto effects = recorder.sink_effects();
    // An assertion rather than an expectation, because the next lines index the first element.
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].sink, "ledger");
    // The effect shows the amount as decimal text, "125000.5", not in the millionths the table
    // holds.
    EXPECT_EQ(effects[0].record, (json{{"ledger", "payments"},
                                       {"side", "hub"},
                                       {"key", "C"},
                                       {"day", pipeline::values::today_in_zone(nullptr)},
                                       {"amount", "125000.5"},
                                       {"note", "a dry run records nothing"}}));
    EXPECT_TRUE(rows().empty());
}

TEST_F(LedgerNodeTest, StoreFailuresRetry) {
    auto spec = spec_with();
    // The node accepts a failed result in place of the store, and the error surfaces only when a
    // record is processed.
    const LedgerNode without(spec, check_ledger_node(spec).value(), fail("disk gone"));
    auto out = run(without, json{{"order", {{"id", "C"}, {"amount", 1}}}});
    ASSERT_TRUE(std::holds_alternative<Retry>(out));
    EXPECT_EQ(std::get<Retry>(out).message, "ledger write failed: disk gone");

    {
        // The inner scope gives up the store's lock before the node below works on the same store.
        auto held = store_->lock().value();
        ASSERT_TRUE(held.db().exec("DROP TABLE ledger_entries"));
    }
    out = run(node(spec), json{{"order", {{"id", "C"}, {"amount", 1}}}});
    ASSERT_TRUE(std::holds_alternative<Retry>(out));
    // Only the prefix and the phrase for a missing table are matched, since the rest of the text
    // comes from the database.
    EXPECT_TRUE(std::get<Retry>(out).message.starts_with("ledger write failed: ")) << std::get<Retry>(out).message;
    EXPECT_NE(std::get<Retry>(out).message.find("no such table"), std::string::npos);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::ledger
