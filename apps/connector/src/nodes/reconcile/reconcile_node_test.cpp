/*
 * Runs the reconcile node from end to end against a real store in a temporary directory. Each test
 * posts ledger entries or puts rows in the record, runs one step, then checks the outcome
 * (Continue, Drop, Fail or Retry) together with what was left behind: stored reports, cases and
 * alerts. The fixture owns the store, the loop, the pool and the auto-clear flag that the node
 * reads. Data problems are expected to end in Fail and storage problems in Retry, and several
 * tests turn on that difference.
 */
#include "nodes/reconcile/reconcile_node.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/alert.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/records_test_support.hpp"
#include "flow/values/business_days.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::nodes::reconcile {
namespace {

using nlohmann::json;
using reconcile_store::LedgerPosting;
using reconcile_store::ReconcileStore;
using records::outcome::Continue;
using records::outcome::Drop;
using records::outcome::Fail;
using records::outcome::Retry;

// Ledger amounts are integers in millionths of a unit, so `100 * kUnit` is reported as 100.
constexpr std::int64_t kUnit = 1'000'000;

// Keeps the alerts it is handed so that a test can wait for them. `take` may run on a pool thread
// while the test thread reads `alerts`, so both sides must hold `mu`.
struct AlertCatcher : core::AlertSink {
    std::mutex mu;
    std::condition_variable taken;
    std::vector<core::Alert> alerts;
    void take(core::Alert alert) override {
        {
            // The inner block releases the mutex before the notify, so the woken thread doesn't at
            // once block on it.
            std::lock_guard lock(mu);
            alerts.push_back(std::move(alert));
        }
        taken.notify_all();
    }
};

// Two sides of the same ledger `pay`, with no `day` set, so the day comes from the record's
// schedule. Tests change single members of the copy they get.
ReconcileNodeSpec ledger_spec() {
    ReconcileNodeSpec s;
    s.id = "rec";
    s.name = "doku-vs-netsuite";
    s.left.ledger = "pay";
    s.left.side = "doku";
    s.right.ledger = "pay";
    s.right.side = "netsuite";
    s.tolerance = 0.01;
    return s;
}

// With no `day` in the spec, the node takes the business day from `_schedule.previous_date`, here
// 2026-10-30, the same day `post` uses by default.
const json kTick{{"_schedule", {{"previous_date", "2026-10-30"}}}};

// The order of the members matters, because they are destroyed in reverse: the store goes before
// the directory its files live in.
class ReconcileNodeTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = ReconcileStore::open(dir_.path()).value(); }
    // The alert sink is process-wide, so a catcher left installed would receive alerts from later
    // tests.
    void TearDown() override { core::install_alert_sink(nullptr); }

    // A failed ASSERT here returns from this helper only; the calling test carries on and fails
    // later at its own checks.
    void post(const std::string& side, const std::string& key, std::optional<std::int64_t> amount,
              std::string day = "2026-10-30") {
        ASSERT_TRUE(store_->post_entry(LedgerPosting{"pay", side, key, day, amount, {}, 3650}));
    }
    // The worked example on the two ledger sides.
    void post_example() {
        // With a tolerance of 0.01, A matches, B is missing on the right, C differs by 50 and D is
        // missing on the left. E must not appear in the report at all.
        post("doku", "A", 100 * kUnit);
        post("doku", "B", 200 * kUnit);
        post("doku", "C", 300 * kUnit);
        post("netsuite", "A", 100 * kUnit);
        post("netsuite", "C", 250 * kUnit);
        post("netsuite", "D", 70 * kUnit);
        post("netsuite", "E", 1, "2026-10-29");  // another day
    }
    // Goes through the same check that turns a spec into a usable node, so a spec that doesn't
    // pass is reported here with its error chain. The auto-clear callback reads the fixture's flag
    // when it is called, so a test may flip the flag between runs.
    ReconcileNode node(const ReconcileNodeSpec& spec) {
        auto checked = check_reconcile_node(spec);
        EXPECT_TRUE(checked) << checked.error().chain();
        return ReconcileNode(spec, std::move(*checked),
                             ReconcileServices{store_, [this] { return auto_clear_; }, pool_.get_executor()});
    }
    // Passing a recorder makes the run a dry run; with the default null the node stores and alerts
    // for real.
    records::NodeOutcome run(const ReconcileNode& n, json record, records::TestRecorder* recorder = nullptr) {
        records::StepContext ctx;
        ctx.recorder = recorder;
        return records::testing::run_step(io_, n, records::Frame::make(std::move(record), "schedule", "m1"), ctx);
    }
    std::int64_t stored_reports() { return store_->count_reports({}).value(); }
    // "kind key status sides" of every case, in id order.
    std::vector<std::string> cases() {
        // The list comes newest first, and inserting each line at the front turns it round into
        // the order the cases were opened. A failed listing is reported and then treated as empty.
        auto listed = reconcile_store::CaseStore(*store_).list({}, reconcile_store::CaseSort::newest, 100, 0);
        EXPECT_TRUE(listed) << listed.error().chain();
        std::vector<std::string> out;
        for (const auto& c : listed.value_or(std::vector<reconcile_store::ReconCase>{})) {
            std::string sides;
            for (const auto& side : c.sides) sides += " " + side.ledger + "/" + side.side + "=" + side.label;
            out.insert(out.begin(), c.kind + " " + c.key + " " + c.status + sides);
        }
        return out;
    }

    secrets::testing::TempDir dir_;
    // The steps' loop, declared before the pool it waits on.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<ReconcileStore> store_;
    bool auto_clear_ = true;
};

// The whole path for a day with three exceptions: the emitted record, the stored report, one case
// per exception and one alert. The numbers come from `post_example`.
TEST_F(ReconcileNodeTest, WorkedExampleStoredEmittedCasedAndAlerted) {
    post_example();
    auto catcher = std::make_shared<AlertCatcher>();
    core::install_alert_sink(catcher);
    auto spec = ledger_spec();
    spec.alert = true;
    auto_clear_ = false;
    auto out = run(node(spec), kTick);
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    // A reference into `out`, as is `emitted`, so `out` must stay unchanged until the last check.
    const auto& frame = std::get<Continue>(out).frames.at(0);
    const json& emitted = frame.value.get();
    const std::string headline =
        "Reconciliation doku-vs-netsuite 2026-10-30: 3 exception(s) (1 missing in netsuite, 1 missing in doku, "
        "1 amount mismatch)";
    EXPECT_EQ(emitted["subject"], headline);
    EXPECT_EQ(emitted["report_id"], 1);
    EXPECT_EQ(emitted["day"], "2026-10-30");
    EXPECT_EQ(emitted["ok"], false);
    EXPECT_EQ(emitted["_schedule"], kTick["_schedule"]);
    // The difference is right minus left, so C gives 250 - 300 = -50. A key found on one side only
    // leaves the other amount and the difference empty.
    EXPECT_EQ(emitted["csv"],
              "kind,key,doku_amount,netsuite_amount,difference\r\nmissing_left,D,,70,\r\nmissing_right,B,200,,\r\n"
              "amount_mismatch,C,300,250,-50\r\n");
    // The totals cover matched and unmatched entries of the day alike: 100 + 200 + 300 = 600 on
    // the left and 100 + 250 + 70 = 420 on the right. E's earlier day keeps the right count at 3.
    EXPECT_EQ(emitted["summary"]["left"].dump(), R"({"count":3,"label":"doku","total":600.0})");
    EXPECT_EQ(emitted["summary"]["right"].dump(), R"({"count":3,"label":"netsuite","total":420.0})");
    EXPECT_EQ(frame.trace.back().message, headline);
    EXPECT_EQ(stored_reports(), 1);

    const std::string sides = " pay/doku=doku pay/netsuite=netsuite";
    // Cases are opened in the order of the report's rows: missing left, missing right, then
    // mismatches.
    EXPECT_EQ(cases(), (std::vector<std::string>{"missing_left D open" + sides, "missing_right B open" + sides,
                                                 "amount_mismatch C open" + sides}));

    pool_.join();  // the alert went out on a task of its own
    // The lock is held from here to the end of the test, which covers the reads of `alerts` below.
    std::unique_lock lock(catcher->mu);
    // The limit only ends a run whose alert never comes.
    catcher->taken.wait_for(lock, std::chrono::seconds(60), [&] { return !catcher->alerts.empty(); });
    ASSERT_EQ(catcher->alerts.size(), 1u);
    const auto& alert = catcher->alerts[0];
    EXPECT_EQ(alert.severity, "warning");
    EXPECT_EQ(alert.kind, "reconcile");
    EXPECT_EQ(alert.title, headline);
    EXPECT_EQ(alert.message, emitted["text"].get<std::string>());
    EXPECT_EQ(alert.details, (std::vector<std::pair<std::string, std::string>>{
                                 {"report", "#1 doku-vs-netsuite 2026-10-30"}, {"exceptions", "3"}}));
    EXPECT_EQ(alert.value, 3.0);
}

// Nothing is posted, so both sides are empty and the report is clean with 0 matched. The step then
// ends in Drop, but the report is still stored for the record of the day.
TEST_F(ReconcileNodeTest, CleanReportWithEmitExceptionsStopsButIsStored) {
    auto spec = ledger_spec();
    spec.emit = ReconcileEmit::exceptions;
    spec.alert = true;
    auto catcher = std::make_shared<AlertCatcher>();
    core::install_alert_sink(catcher);
    auto frame_out = run(node(spec), kTick);
    ASSERT_TRUE(std::holds_alternative<Drop>(frame_out));
    EXPECT_EQ(std::get<Drop>(frame_out).trace.back().message,
              "Reconciliation doku-vs-netsuite 2026-10-30: OK, 0 matched; nothing emitted (emit: exceptions)");
    EXPECT_EQ(stored_reports(), 1);
    // Joining first lets any alert task finish; without it the empty check could pass merely
    // because the task had not run yet.
    pool_.join();
    EXPECT_TRUE(catcher->alerts.empty());
}

// Covers where the day comes from: the schedule's previous date, the fallback to yesterday, and
// the spec's own template.
TEST_F(ReconcileNodeTest, TheDay) {
    post("doku", "A", 1, "2026-10-28");
    auto out = run(node(ledger_spec()), json{{"_schedule", {{"previous_date", "2026-10-28"}}}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get()["day"], "2026-10-28");

    // A previous date that is not a string falls back to yesterday.
    out = run(node(ledger_spec()), json{{"_schedule", {{"previous_date", 20261028}}}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    const std::string today = pipeline::values::today_in_zone(nullptr);
    const std::string yesterday = std::get<Continue>(out).frames[0].value.get()["day"];
    // Dates written YYYY-MM-DD sort as text in calendar order. `today` is taken after the run, so
    // a midnight in between cannot break the comparison.
    EXPECT_LT(yesterday, today);

    auto spec = ledger_spec();
    // The record is empty, so the reference has nothing to resolve to. A template that was set
    // doesn't fall back to yesterday; it fails.
    spec.day = "${payment.paid_at}";
    out = run(node(spec), json::object());
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_EQ(std::get<Fail>(out).message,
              "reconcile day: `${payment.paid_at}` is missing or not a scalar in the record");
    out = run(node(ledger_spec()), json{{"_schedule", {{"previous_date", "30.10.2026"}}}});
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_EQ(std::get<Fail>(out).message,
              "reconcile day: '30.10.2026' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp");
    // The first two runs stored a report each; the two that failed on the day stored none.
    EXPECT_EQ(stored_reports(), 2);
}

// The left side stays a ledger side while the right one reads rows from the record, so the
// failures of both kinds meet in one node. Messages name the side by its label, `bank`.
TEST_F(ReconcileNodeTest, SideFailures) {
    auto spec = ledger_spec();
    spec.right = SideSpec{.from = "rows", .key = "id", .amount = "amt", .label = "bank"};
    struct Case {
        json record;
        std::string message;
    };
    const Case cases[] = {
        {json{{"rows", json::object()}}, "reconcile bank side: `rows` is missing or not an array in the record"},
        {json{{"rows", {{{"id", "a"}, {"amt", 12.5}}, {{"id", "b"}}}}},
         "reconcile bank side: `rows.1.amt` is missing or not a number"},
        {json{{"rows", {{{"id", "  "}, {"amt", 1}}}}},
         "reconcile bank side: `rows.0.id` is missing, empty or not a scalar"},
        {json{{"rows", {{{"id", json::object()}, {"amt", 1}}}}},
         "reconcile bank side: `rows.0.id` is missing, empty or not a scalar"},
    };
    for (const auto& c : cases) {
        auto record = c.record;
        // The day has to resolve, or the run could fail on it before the side's own message is
        // reached. Row numbers in the messages start at 0, so `rows.1.amt` is the second row.
        record["_schedule"] = kTick["_schedule"];
        auto out = run(node(spec), record);
        ASSERT_TRUE(std::holds_alternative<Fail>(out)) << c.message;
        EXPECT_EQ(std::get<Fail>(out).message, c.message);
    }

    // A broken ledger side: the record side's data failure comes first,
    // else the storage failure is a retry.
    {
        // The scope gives the store's lock back before the next run needs it.
        auto held = store_->lock().value();
        ASSERT_TRUE(held.db().exec("DROP TABLE ledger_entries"));
    }
    auto out = run(node(spec), json{{"_schedule", kTick["_schedule"]}});
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_EQ(std::get<Fail>(out).message, "reconcile bank side: `rows` is missing or not an array in the record");
    // A numeric key (42) and an amount given as text (`"1"`) are both accepted, so the record side
    // passes and only the ledger failure is left to report.
    out = run(node(spec), json{{"_schedule", kTick["_schedule"]}, {"rows", {{{"id", 42}, {"amt", "1"}}}}});
    ASSERT_TRUE(std::holds_alternative<Retry>(out));
    EXPECT_TRUE(std::get<Retry>(out).message.starts_with("reconcile ledger read failed: "))
        << std::get<Retry>(out).message;
    EXPECT_EQ(stored_reports(), 0);
}

// Neither side names an amount, so keys alone are compared. There are three exceptions, D on the
// right and B1 and B2 on the left, against a cap of 2.
TEST_F(ReconcileNodeTest, RecordSidesAndTruncation) {
    auto spec = ledger_spec();
    spec.left = SideSpec{.from = "ours", .key = "id", .label = "hub"};
    spec.right = SideSpec{.from = "theirs", .key = "id", .label = "erp"};
    spec.max_exceptions = 2;
    auto out = run(node(spec), json{{"_schedule", kTick["_schedule"]},
                                    {"ours", {{{"id", "B1"}}, {{"id", "B2"}}}},
                                    {"theirs", {{{"id", "D"}}}}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    const json& emitted = std::get<Continue>(out).frames[0].value.get();
    EXPECT_EQ(emitted["exceptions_truncated"], true);
    // The summary counts every exception, while the list stops at the cap. The cases follow the
    // list, so B2 is counted but gets no case.
    EXPECT_EQ(emitted["summary"]["missing_right"], 2);
    EXPECT_EQ(emitted["exceptions"].size(), 2u);
    // Record sides give cases without sides.
    EXPECT_EQ(cases(), (std::vector<std::string>{"missing_left D open", "missing_right B1 open"}));
}

// The comparison itself runs in full and the record is emitted as usual, but `report_id` is 0
// because no report was stored. What would have been stored is noted as a single effect on the
// recorder.
TEST_F(ReconcileNodeTest, DryRunStoresNothing) {
    post_example();
    auto spec = ledger_spec();
    spec.alert = true;
    records::TestRecorder recorder;
    auto out = run(node(spec), kTick, &recorder);
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get()["report_id"], 0);
    const auto effects = recorder.sink_effects();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].sink, "reconcile");
    EXPECT_EQ(effects[0].record["exceptions"], 3);
    EXPECT_EQ(effects[0].record["note"], "a dry run stores no report and sends no alert");
    EXPECT_EQ(stored_reports(), 0);
    EXPECT_TRUE(cases().empty());
}

// A re-run after the day was put right clears its cases only when the
// setting allows it.
TEST_F(ReconcileNodeTest, AReRunClearsCasesAsAutoClearSays) {
    post("doku", "A", 100 * kUnit);
    auto_clear_ = true;
    ASSERT_TRUE(std::holds_alternative<Continue>(run(node(ledger_spec()), kTick)));
    EXPECT_EQ(cases(), std::vector<std::string>{"missing_right A open pay/doku=doku pay/netsuite=netsuite"});
    // Now both sides hold A with the same amount, so the next runs are clean. The first of them,
    // with the flag off, must leave the case open; the second resolves it without deleting it.
    post("netsuite", "A", 100 * kUnit);
    auto_clear_ = false;
    ASSERT_TRUE(std::holds_alternative<Continue>(run(node(ledger_spec()), kTick)));
    EXPECT_EQ(cases(), std::vector<std::string>{"missing_right A open pay/doku=doku pay/netsuite=netsuite"});
    auto_clear_ = true;
    ASSERT_TRUE(std::holds_alternative<Continue>(run(node(ledger_spec()), kTick)));
    EXPECT_EQ(cases(), std::vector<std::string>{"missing_right A resolved pay/doku=doku pay/netsuite=netsuite"});
}

// The tables are dropped in this order on purpose: a report that cannot be stored ends the step in
// Retry, which would hide how a failure in the cases alone is treated. That one doesn't stop the
// record.
TEST_F(ReconcileNodeTest, StoreAndCaseFailures) {
    post_example();
    {
        auto held = store_->lock().value();
        ASSERT_TRUE(held.db().exec("DROP TABLE recon_cases"));
    }
    auto out = run(node(ledger_spec()), kTick);
    ASSERT_TRUE(std::holds_alternative<Continue>(out));  // the report stands
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get()["report_id"], 1);
    EXPECT_EQ(stored_reports(), 1);
    {
        auto held = store_->lock().value();
        ASSERT_TRUE(held.db().exec("DROP TABLE reconcile_reports"));
    }
    out = run(node(ledger_spec()), kTick);
    ASSERT_TRUE(std::holds_alternative<Retry>(out));
    EXPECT_TRUE(std::get<Retry>(out).message.starts_with("reconcile report not stored: "));
}

}  // namespace
}  // namespace kelm::pipeline::nodes::reconcile
