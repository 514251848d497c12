// Failed steps: the error route with `_error`, counting and alerting, dead
// letters stored before the record settles failed (retry when refused),
// masked failure texts, aborted forks and undo steps in reverse order.
#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "engine/executor/invocation_failure.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "flow/store/pipeline_store_test_support.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace testing;
using core::AckOutcome;
using core::test_support::LogCapture;
using nlohmann::json;

// Each case runs one failing node whose `error` port feeds a collecting handler. A routed record
// settles by what the handler did, so even a permanent failure ends Done. The one case that is not
// routed, a transient failure with `error_on_fail` set, settles Retry.
TEST(StepFailure, TheErrorPortTakesTheInputRecordWithErrorAndTheRecordSettlesByThatPath) {
    struct Case {
        const char* name;
        Behaviour failing;
        bool error_on_fail;
        json input;
        std::optional<json> routed;  // none: not routed
        AckOutcome verdict;
    };
    // `stage` tells a permanent failure (`fail`) from a transient one (`retry`), and `kind` is the
    // type the node was added with. An input that is not an object has no room for `_error`, so it
    // moves under `value`: [1] becomes {"_error": ..., "value": [1]}.
    const json err_fail = {{"node", "n"}, {"kind", "http"}, {"message", "bad"}, {"stage", "fail"}};
    const json err_retry = {{"node", "n"}, {"kind", "http"}, {"message", "busy"}, {"stage", "retry"}};
    const Case cases[] = {
        {"permanent", fail_with("bad"), false, json{{"a", 1}}, json{{"a", 1}, {"_error", err_fail}}, AckOutcome::Done},
        {"list value", fail_with("bad"), false, json::array({1}), json{{"_error", err_fail}, {"value", {1}}},
         AckOutcome::Done},
        {"transient", retry_with("busy"), false, json{{"a", 1}}, json{{"a", 1}, {"_error", err_retry}},
         AckOutcome::Done},
        {"transient, errors only on fail", retry_with("busy"), true, json{{"a", 1}}, std::nullopt, AckOutcome::Retry},
        {"permanent, errors only on fail", fail_with("bad"), true, json{{"a", 1}}, json{{"a", 1}, {"_error", err_fail}},
         AckOutcome::Done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<std::vector<json>>();
        PipelineBuilder b;
        b.node("n", c.failing, "http");
        b.node("handler", collect(seen));
        b.wire("n", "error", {"handler"});
        b.slot("n").error_on_fail = c.error_on_fail;
        auto services = with_stats();
        auto r = run_record(b.build(), c.input, services);
        EXPECT_EQ(r.verdict->outcome, c.verdict);
        if (c.routed) {
            ASSERT_EQ(seen->size(), 1u);
            EXPECT_EQ(seen->front(), *c.routed);
            EXPECT_EQ(services.stats->error_routed.load(), 1u);
        } else {
            EXPECT_TRUE(seen->empty());
        }
        // The failure text is kept even when the error path takes over.
        EXPECT_TRUE(r.verdict->error.has_value());
    }
}

// The step takes 200 ms against a limit of 10 ms, so the time-out wins by a wide margin. The
// handler then takes the record, yet the verdict still carries the time-out text.
TEST(StepFailure, ATimedOutStepReachesTheErrorPathWithStageTimeout) {
    auto seen = std::make_shared<std::vector<json>>();
    PipelineBuilder b;
    auto& n = b.node("n", slow(std::chrono::milliseconds(200)));
    n.executor_timeout_ = true;
    n.timeout_ = std::chrono::milliseconds(10);
    b.node("handler", collect(seen));
    b.wire("n", "error", {"handler"});
    auto r = run_record(b.build(), json{{"a", 1}}, with_stats());
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->front()["_error"]["stage"], "timeout");
    EXPECT_EQ(r.verdict->error, "node 'n' (scripted) timed out after 10ms");
}

// The secret must be registered before the run, as a text can be masked only when the value is
// known by then. Each place shows the text in its own form: the log names node and type, the
// verdict puts the node in front, the statistics hold the bare message.
TEST(StepFailure, TheFailureTextIsMaskedInTheLogTheHandleAndTheNodeStatistics) {
    secrets::secret_registry().add("hunter2-secret");
    PipelineBuilder b;
    b.node("n", fail_with("login hunter2-secret refused"));
    LogCapture log("kelm_loom::pipeline::executor");
    auto r = run_record(b.build(), json::object(), with_stats());
    // Taken out before the checks: a text masked only on reading would now show the secret, so the
    // checks prove that masking happened while the record ran.
    secrets::secret_registry().remove("hunter2-secret");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: node 'n' (scripted) failed: login *** refused"}));
    EXPECT_EQ(r.verdict->error, "n: login *** refused");
    EXPECT_EQ(b.stats("n").last_error(), "login *** refused");
}

// p1 and p2 finish before n fails, so they are undone like a stack, p2 first. Both kinds of
// failure are run, since a record that will be retried has its completed steps undone too.
TEST(StepFailure, CompensationUndoesCompletedStepsLastFirstAndSettlesWithTheFailure) {
    for (const auto& [failing, verdict] :
         {std::pair{fail_with("gone"), AckOutcome::Failed}, std::pair{retry_with("later"), AckOutcome::Retry}}) {
        PipelineBuilder b;
        b.node("p1", pass_on("p1"));
        b.node("p2", pass_on("p2"));
        b.node("n", failing);
        b.node("undo1", pass_on("undo1"));
        b.node("undo2", pass_on("undo2"));
        b.node("undo2b", pass_on("undo2b"));
        b.wire("p1", "out", {"p2"}).wire("p2", "out", {"n"}).wire("undo2", "out", {"undo2b"});
        // `compensate` names the first node of an undo path. No wire leads to undo1 or undo2, so
        // they run only to undo; from undo2 the record follows the normal `out` wire to undo2b.
        b.slot("p1").compensate = "undo1";
        b.slot("p2").compensate = "undo2";
        auto services = with_stats();
        auto r = run_record(b.build(), json{{"id", 1}}, services);
        // The whole undo chain of p2 runs before p1's undo.
        EXPECT_EQ(b.ran(), (std::vector<std::string>{"p1", "p2", "n", "undo2", "undo2b", "undo1"}));
        EXPECT_EQ(r.verdict->outcome, verdict);
        // Counts undone steps, not nodes run: three undo nodes run here for two completed steps.
        EXPECT_EQ(services.stats->compensations.load(), 2u);
        std::vector<std::string> undo_notes;
        for (const auto& e : r.trace)
            if (e.kind == "compensate") undo_notes.push_back(*e.message);
        const std::string why = verdict == AckOutcome::Failed ? "gone" : "later";
        EXPECT_EQ(undo_notes, (std::vector<std::string>{"undoing 'p2' via 'undo2' because 'n' failed: " + why,
                                                        "undoing 'p1' via 'undo1' because 'n' failed: " + why}));
    }
}

// undo2 fails in turn, and p1 must be undone all the same, or one broken undo step would leave the
// earlier work in place. The verdict stays the one that n's permanent failure calls for.
TEST(StepFailure, AFailingUndoStepIsTracedAndTheOtherUndoStillRuns) {
    PipelineBuilder b;
    b.node("p1", pass_on("p1"));
    b.node("p2", pass_on("p2"));
    b.node("n", fail_with("gone"));
    b.node("undo1", pass_on("undo1"));
    b.node("undo2", fail_with("cannot"));
    b.wire("p1", "out", {"p2"}).wire("p2", "out", {"n"});
    b.slot("p1").compensate = "undo1";
    b.slot("p2").compensate = "undo2";
    auto r = run_record(b.build(), json{{"id", 1}}, with_stats());
    EXPECT_EQ(b.ran(), (std::vector<std::string>{"p1", "p2", "n", "undo2", "undo1"}));
    bool traced = false;
    for (const auto& e : r.trace)
        traced |= e.kind == "compensate" && e.status == model::TraceStatus::Fail &&
                  e.message == "compensation step 'undo2' failed: cannot";
    EXPECT_TRUE(traced);
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Failed);
}

class DeadLetterRun : public store::testing::PipelineStoreFixture {};

// The letter holds the record as it reached the failing node, that node's id and the bare failure
// text, without the node prefix of the verdict's error. `letters` outlives both runs, as the store
// must live until the write has been awaited.
TEST_F(DeadLetterRun, APermanentFailureIsParkedThenSettlesFailed) {
    auto letters = this->letters();
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.node("n", fail_with("bad value"));
    b.wire("a", "out", {"n"});
    auto r = run_record(b.build(), json{{"v", 3}}, with_stats(), {.dead_letters = &letters});
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Failed);
    EXPECT_EQ(side().column("SELECT node_id || ' ' || error || ' ' || value_json FROM pipeline_dead_letters"),
              (std::vector<std::string>{"n bad value {\"v\":3}"}));

    // Transient failures are never parked.
    PipelineBuilder t;
    // Same store as above, so a count that stays at 1 means {"v":4} added no letter.
    t.node("n", retry_with("busy"));
    auto retried = run_record(t.build(), json{{"v", 4}}, with_stats(), {.dead_letters = &letters});
    EXPECT_EQ(retried.verdict->outcome, AckOutcome::Retry);
    EXPECT_EQ(side().count("pipeline_dead_letters"), 1);
}

// A join that cannot merge fails the record for good, as a failing step
// does: its base branch's record is parked before the record settles.
TEST_F(DeadLetterRun, AJoinThatCannotMergeParksTheRecord) {
    auto letters = this->letters();
    // The two failures arise at different points: the missing pick while the branches are merged,
    // the blocked `into` when the merged value is placed. x arrives first in both, so its record
    // is the base.
    const struct {
        const char* name;
        std::optional<std::string> pick;
        std::optional<std::string> into;
        json input;
        std::string error;
    } cases[] = {
        {"a missing pick", "missing", std::nullopt, json{{"v", 1}}, "join 'j': the branch from 'x' has no `missing`"},
        {"into crossing a text", std::nullopt, "a.b", json{{"a", "text"}},
         "join 'j': `into` 'a.b' crosses a value that is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        side().exec("DELETE FROM pipeline_dead_letters");
        nodes::join::JoinNodeSpec spec;
        spec.pick = c.pick;
        spec.into = c.into;
        PipelineBuilder b;
        b.node("a", pass_on("a"));
        b.node("x", pass_on("x"));
        b.node("z", pass_on("z"));
        b.join("j", spec);
        b.node("after", pass_on("after"));
        b.wire("a", "out", {"x", "z"}).wire("x", "out", {"j"}).wire("z", "out", {"j"}).wire("j", "out", {"after"});
        auto r = run_record(b.build(), c.input, with_stats(), {.dead_letters = &letters});
        EXPECT_EQ(r.verdict->outcome, AckOutcome::Failed);
        // The letter names the join, not a branch, and holds the input unchanged: pass_on leaves
        // the record as it is, and a refused merge must not alter the base.
        EXPECT_EQ(side().column("SELECT node_id || ' ' || error || ' ' || value_json FROM pipeline_dead_letters"),
                  (std::vector<std::string>{"j " + c.error + " " + c.input.dump()}));
    }
}

// Settling Failed would give up a record that is stored nowhere, so a refused letter turns the
// permanent failure into Retry.
TEST_F(DeadLetterRun, ALetterThatCannotBeStoredLeavesTheRecordToBeRedelivered) {
    struct Case {
        const char* name;
        std::string setup;
    };
    // The recursive query counts i from 1 to 10000 and inserts a row for each, which fills the
    // queue. The other case removes the table, so the insert itself fails. Both lead to the same
    // verdict and the same counter.
    const Case cases[] = {
        {"full queue",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
         "INSERT INTO pipeline_dead_letters (ts, source, machine_id, frame_ts, error, value_json, node_id, pipeline) "
         "SELECT '2026-01-01T00:00:00+00:00', 's', 'm', '2026-01-01T00:00:00+00:00', 'e', '{}', 'x', 'p' FROM n"},
        {"failing insert", "DROP TABLE pipeline_dead_letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(nullptr);
        side().exec(c.setup);
        auto store = this->letters();
        PipelineBuilder b;
        b.node("n", fail_with("bad"));
        auto services = with_stats();
        auto r = run_record(b.build(), json::object(), services, {.dead_letters = &store});
        EXPECT_EQ(r.verdict->outcome, AckOutcome::Retry);
        EXPECT_EQ(services.stats->dead_letters_refused.load(), 1u);
        // `IF EXISTS` because one of the cases has already dropped the table.
        side().exec("DROP TABLE IF EXISTS pipeline_dead_letters");
        open(nullptr);
    }
}

TEST(DeadLetterRefusalAlerts, TheFirstAtOnceThenOnePerRepeatCountingThoseHeldBack) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    // Each row builds on those before it. The alert at 10 min reports 3: itself and the refusals
    // at 1 s and 9 min. It restarts interval and count, so 10 min 1 s is held back and 45 min
    // reports 2. An alert is due at exactly `repeat` after the last one.
    const struct {
        std::chrono::steady_clock::duration at;
        std::optional<std::uint64_t> refusals;
    } steps[] = {
        {seconds(0), 1},
        {seconds(1), std::nullopt},
        {minutes(9), std::nullopt},
        {minutes(10), 3},
        {minutes(10) + seconds(1), std::nullopt},
        {minutes(45), 2},
    };
    RefusalAlertGate gate(minutes(10));
    // Made-up time points, so 45 minutes pass without waiting; `admit` takes its time from the
    // caller.
    const std::chrono::steady_clock::time_point start{};
    for (const auto& step : steps) EXPECT_EQ(gate.admit(start + step.at), step.refusals) << step.at.count();
}

}  // namespace
}  // namespace kelm::pipeline::executor
