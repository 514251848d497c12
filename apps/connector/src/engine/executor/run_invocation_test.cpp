// The invocation run on a real io_context with scripted nodes: routing and
// fan-out order, the step limit, the deadline against node bounds, kills
// with queued work, unwired and terminal outputs, the record's verdict.
#include "engine/executor/run_invocation.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "flow/records/trace_step.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace testing;
using core::AckOutcome;
using core::test_support::LogCapture;
using nlohmann::json;
using namespace std::chrono_literals;

// Logger name that the captures below listen on, so the tests can compare whole log lines, level
// prefix included.
constexpr const char* kExecLog = "kelm_loom::pipeline::executor";

// Builds n1 to n<length>, each wired to the next by its "out" port. The last node gets no wire, so
// its frame ends there as a terminal output: chain(3) has two wires and three steps. Callers keep
// the builder in a variable because ran() and stats() are read from it after the run.
PipelineBuilder chain(int length) {
    PipelineBuilder b;
    for (int i = 1; i <= length; ++i) {
        const auto id = "n" + std::to_string(i);
        b.node(id, pass_on(id));
        if (i < length) b.wire(id, "out", {"n" + std::to_string(i + 1)});
    }
    return b;
}

TEST(RunInvocation, AStraightFlowEndsDoneWithEveryStepTraced) {
    auto b = chain(3);
    auto r = run_record(b.build(), json{{"t", 1}}, with_stats());
    ASSERT_FALSE(r.failure);
    ASSERT_TRUE(r.verdict);
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
    EXPECT_EQ(steps_of(r.trace), (std::vector<std::string>{"n1:out:ok", "n2:out:ok", "n3:out:ok"}));
    // One record passes the middle node once, so it counts one frame in and one out.
    EXPECT_EQ(b.stats("n2").in.load(), 1u);
    EXPECT_EQ(b.stats("n2").out.load(), 1u);
}

// The limit is inclusive: with a limit of 3, three steps settle Done and only the attempt at a
// fourth kills the run.
TEST(RunInvocation, TheStepLimitAllowsExactlyThatManySteps) {
    records::ExecutorLimits limits;
    limits.max_node_steps = 3;

    auto fits = chain(3);
    auto ok = run_record(fits.build(), json::object(), with_stats(), {.limits = limits});
    EXPECT_EQ(ok.verdict->outcome, AckOutcome::Done);

    LogCapture log(kExecLog);
    auto longer = chain(4);
    auto services = with_stats();
    auto killed = run_record(longer.build(), json::object(), services, {.limits = limits});
    // The fourth step is counted before its node is called, so n4 is missing here although the log
    // speaks of 4 steps.
    EXPECT_EQ(longer.ran(), (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(killed.verdict->outcome, AckOutcome::Failed);
    EXPECT_EQ(killed.verdict->error, "step limit exceeded");
    // The one discarded frame is the one n4 was about to take; nothing else was queued.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"error: pipeline step limit exceeded (4 > 3); killing invocation "
                                                     "7 (1 queued frame(s) discarded)"}));
    EXPECT_EQ(services.stats->step_limit_kills.load(), 1u);
    EXPECT_EQ(services.stats->drops.load(), 1u);
    // The kill is charged to the node whose turn it was, so n4 shows an error and its text without
    // ever having run.
    EXPECT_EQ(longer.stats("n4").err.load(), 1u);
    EXPECT_EQ(longer.stats("n4").last_error(), "step limit exceeded");
}

// An arrival at a join uses up a step although no scripted node runs for it, which is why a limit
// of three leaves only two names in ran().
TEST(RunInvocation, KillCountsQueuedItemsPlusOneButNotWaitingArrivals) {
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.join("j");
    for (const auto* id : {"b", "c", "d", "e"}) b.node(id, pass_on(id));
    // The order of the targets is the order in which they are queued; the counts below depend on j
    // coming first.
    b.wire("a", "out", {"j", "b", "c", "d", "e"});
    records::ExecutorLimits limits;
    limits.max_node_steps = 3;
    LogCapture log(kExecLog);
    auto r = run_record(b.build(), json::object(), with_stats(), {.limits = limits});
    // a, the arrival at j, then b; killed before c with d and e queued and
    // one arrival waiting at j: 3 discarded.
    EXPECT_EQ(b.ran(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "error: pipeline step limit exceeded (4 > 3); killing invocation 7 (3 queued frame(s) discarded)");
    ASSERT_TRUE(r.verdict);  // every share, the waiting arrival's too, has settled
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Failed);
}

// By the time of the kill one branch has already failed, yet the record has to settle Retry and
// not Failed.
TEST(RunInvocation, ADeadlineKillSettlesRetryWhateverTheBranchesDidBefore) {
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.node("bad", fail_with("broken"));
    // The deadline passes while nap runs, whatever the steps before it took.
    auto& nap = b.node("nap", outlasts_the_deadline());
    // Both lines are needed: the flag puts the node under its own bound, and 500 ms is long enough
    // for it to outlast the 30 ms deadline without a node timeout.
    nap.executor_timeout_ = true;
    nap.timeout_ = 500ms;
    b.node("after", pass_on("after"));
    b.node("c", pass_on("c"));
    b.wire("a", "out", {"bad", "nap", "c"}).wire("nap", "out", {"after"});
    records::ExecutorLimits limits;
    limits.total_deadline_ms = 30;
    auto services = with_stats();
    LogCapture log(kExecLog);
    auto r = run_record(b.build(), json::object(), services,
                        {.limits = limits, .deadline = std::chrono::steady_clock::now() + 1h});
    // The node's own bound let it run past the deadline; the kill comes
    // before the next step.
    EXPECT_EQ(b.ran(), (std::vector<std::string>{"a", "bad", "nap"}));
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Retry);
    EXPECT_EQ(services.stats->deadline_kills.load(), 1u);
    // After a, the queue is bad, nap, c, and nap appends after behind c. The kill comes when c is
    // due, so c and after make up the 2 frames. Only the last line is compared, which leaves room
    // for what earlier steps may log.
    EXPECT_EQ(log.lines().back(),
              "error: pipeline deadline of 30 ms exceeded; killing invocation 7 (2 queued frame(s) discarded)");
}

// Which bound applies: an untimed node has none, a node with the executor timeout uses its own
// value or else the default, and a node without that flag is held by the invocation deadline
// alone, even if it has a value of its own.
TEST(RunInvocation, NodeBoundsFollowUntimedThenExecutorTimeoutThenTheDeadline) {
    struct Case {
        const char* name;
        bool untimed, executor_timeout;
        // Becomes the node's timeout_. It has an effect only together with executor_timeout; the
        // "deadline only" case sets it to 1000 ms to show that it is ignored otherwise.
        std::optional<std::chrono::milliseconds> own;
        std::uint64_t default_ms, deadline_ms;
        std::chrono::milliseconds nap;
        std::optional<std::string> timeout_message;  // none: the step completes
    };
    // Where the invocation deadline is what the case is about, it leaves the
    // run ample time to reach the step: a deadline that has passed before the
    // step kills the run there instead, as a loaded machine showed. A step
    // that must run out of time naps far longer than its bound: a thread
    // stalled past both would see the nap end with the bound, and the step
    // then gets past its nap although it timed out (a loaded two-processor
    // run showed that with a nap of 80 ms).
    const Case cases[] = {
        {"own bound", false, true, 20ms, 1000, 5000, 5s, "node 'n' (scripted) timed out after 20ms"},
        {"default bound", false, true, std::nullopt, 20, 5000, 5s, "node 'n' (scripted) timed out after 20ms"},
        {"default bound outlives the deadline", false, true, std::nullopt, 1000, 200, 400ms, std::nullopt},
        {"deadline only", false, false, 1000ms, 1000, 200, 5s,
         "node 'n' (scripted) exceeded the invocation deadline of 200ms"},
        {"untimed", true, true, 5ms, 5, 200, 400ms, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBuilder b;
        // Shared with the scripted node, which raises it once its nap is over; 0 after the run
        // therefore means the step was cut while it slept.
        auto finished = std::make_shared<int>(0);
        auto& n = b.node("n", slow(c.nap, finished));
        n.untimed_ = c.untimed;
        n.executor_timeout_ = c.executor_timeout;
        n.timeout_ = c.own;
        records::ExecutorLimits limits;
        limits.default_node_timeout_ms = c.default_ms;
        limits.total_deadline_ms = c.deadline_ms;
        auto services = with_stats();
        LogCapture log(kExecLog);
        auto r = run_record(b.build(), json::object(), services, {.limits = limits});
        if (!c.timeout_message) {
            EXPECT_EQ(*finished, 1);
            EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
            continue;
        }
        // Cancelled at its next suspension point: it never got past the nap.
        EXPECT_EQ(*finished, 0);
        // A step that ran out of time with no error wire settles the record Retry, with the same
        // text in the verdict, the log and the trace entry.
        EXPECT_EQ(r.verdict->outcome, AckOutcome::Retry);
        EXPECT_EQ(r.verdict->error, *c.timeout_message);
        EXPECT_EQ(services.stats->node_timeouts.load(), 1u);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: " + *c.timeout_message}));
        // Guards the indexing below: a timed-out step leaves one entry, not one for the timeout
        // and another for a failure.
        ASSERT_EQ(r.trace.size(), 1u);
        EXPECT_EQ(r.trace[0].status, model::TraceStatus::Timeout);
        EXPECT_EQ(r.trace[0].message, *c.timeout_message);
    }
}

// Runs two napping steps in one invocation and checks that the bound of the first neither cuts the
// second nor takes the place of the second's own bound, whether the first finished or was itself
// cut.
TEST(RunInvocation, EveryStepKeepsItsOwnBoundAfterTheRunHasWaitedOnce) {
    struct Bound {
        std::chrono::milliseconds nap;
        // An empty value also turns executor_timeout_ off in the loop below, so the step then
        // falls under the deadline and not under the default bound.
        std::optional<std::chrono::milliseconds> own;  // none: the invocation deadline
    };
    struct Case {
        const char* name;
        Bound a, b;
        const char* wire;  // a's port that leads to b
        int finished;      // steps that got past their nap
        std::uint64_t timeouts;
        std::vector<std::string> trace;
    };
    // In the second case a finishes after 5 ms, its 150 ms bound passes while b naps for 300 ms,
    // and b must still finish. In the third, a's 100 ms bound passes first and b must be cut by
    // its own 300 ms, once. A nap that ends in time adds no trace entry, so the second case
    // expects an empty trace.
    const Case cases[] = {
        {"a wait under the deadline, then a shorter own bound", {10ms, {}}, {5s, 40ms}, "out", 1, 1, {"b:out:timeout"}},
        {"an own bound that passes while the next step waits", {5ms, 150ms}, {300ms, 2s}, "out", 2, 0, {}},
        {"an own bound that passes before the next step's", {5ms, 100ms}, {5s, 300ms}, "out", 1, 1, {"b:out:timeout"}},
        {"a wait on the error path of a step that ran out of time",
         {5s, 20ms},
         {10ms, {}},
         "error",
         1,
         1,
         {"a:out:timeout", "a:error:fail"}},
        {"two steps run out of time in one run",
         {5s, 20ms},
         {5s, 30ms},
         "error",
         0,
         2,
         {"a:out:timeout", "a:error:fail", "b:out:timeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBuilder b;
        auto finished = std::make_shared<int>(0);
        for (const auto& [id, bound] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
            auto& n = b.node(id, slow(bound.nap, finished));
            n.executor_timeout_ = bound.own.has_value();
            n.timeout_ = bound.own;
        }
        // In the "error" cases b is reached only because a timed out, so its bound has to be set
        // up anew after a cancelled step.
        b.wire("a", c.wire, {"b"});
        auto services = with_stats();
        auto r = run_record(b.build(), json::object(), services);
        EXPECT_FALSE(r.failure);
        EXPECT_EQ(*finished, c.finished);
        EXPECT_EQ(steps_of(r.trace), c.trace);
        // Counts the steps that were cut, not the runs: two in the last case.
        EXPECT_EQ(services.stats->node_timeouts.load(), c.timeouts);
    }
}

// A traced record cut at a step keeps the steps it took before it, whether
// the step's own bound or the invocation's deadline cut it.
TEST(RunInvocation, AStepCutAtItsBoundKeepsTheStepsBeforeIt) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> own;  // none: the invocation deadline
        std::uint64_t deadline_ms;
        bool error_wired;
        std::vector<std::string> trace;
    };
    // The nap of 5 s is far longer than each bound, so b is always cut. With the error port
    // unwired the trace reads in step order. With it wired, the timeout entry stands first on its
    // own, and a's entry follows with the error frame that goes on to c.
    const Case cases[] = {
        {"own bound", 20ms, 30000, false, {"a:out:ok", "b:out:timeout"}},
        {"invocation deadline", {}, 100, false, {"a:out:ok", "b:out:timeout"}},
        // The error copy carries them down its own path.
        {"own bound, error port wired", 20ms, 30000, true, {"b:out:timeout", "a:out:ok", "b:error:fail", "c:out:ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBuilder b;
        b.node("a", pass_on("a"));
        auto& n = b.node("b", slow(5s));
        // Without an own value the flag stays off, which leaves the 100 ms invocation deadline as
        // the bound that cuts b.
        n.executor_timeout_ = c.own.has_value();
        n.timeout_ = c.own;
        b.wire("a", "out", {"b"});
        if (c.error_wired) {
            b.node("c", pass_on("c"));
            b.wire("b", "error", {"c"});
        }
        records::ExecutorLimits limits;
        limits.total_deadline_ms = c.deadline_ms;
        auto services = with_stats();
        auto r = run_record(b.build(), json::object(), services, {.limits = limits});
        EXPECT_EQ(steps_of(r.trace), c.trace);
    }
}

// A bound takes effect only where a step suspends. This one blocks its thread for 30 ms under a
// bound of 5 ms and returns without suspending, so its answer counts and no timeout is noted.
TEST(RunInvocation, AStepThatNeverSuspendsKeepsItsAnswerPastItsBound) {
    for (const bool waited_before : {false, true}) {
        SCOPED_TRACE(waited_before);
        PipelineBuilder b;
        // The napping node makes the run suspend once before busy starts, so the rule is checked
        // for a run that has already waited as well as for one that has not.
        if (waited_before) b.node("nap", slow(5ms));
        auto& busy = b.node("busy", [](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
            // Blocks the thread on purpose; awaiting a timer here would be a suspension point and
            // the step would be cut.
            std::this_thread::sleep_for(30ms);
            std::vector<Frame> out;
            out.push_back(std::move(f));
            co_return outcome::Continue{std::move(out)};
        });
        busy.executor_timeout_ = true;
        busy.timeout_ = 5ms;
        if (waited_before) b.wire("nap", "out", {"busy"});
        auto services = with_stats();
        auto r = run_record(b.build(), json::object(), services);
        EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
        EXPECT_EQ(services.stats->node_timeouts.load(), 0u);
    }
}

// Each step's targets go to the end of one queue: after a it holds b, c, d, then b adds e and c
// adds f. Running a branch to its end first would give a, b, e, c, f, d instead.
TEST(RunInvocation, ThreeWiresRunBreadthFirstWithTheRestOfTheQueue) {
    PipelineBuilder b;
    for (const auto* id : {"a", "b", "c", "d", "e", "f"}) b.node(id, pass_on(id));
    b.wire("a", "out", {"b", "c", "d"}).wire("b", "out", {"e"}).wire("c", "out", {"f"});
    auto services = with_stats();
    auto r = run_record(b.build(), json::object(), services);
    EXPECT_EQ(b.ran(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
    // d, e and f are the flow's ends.
    EXPECT_EQ(services.stats->terminal_unrouted.load(), 3u);
    // A frame that reaches the end of the flow is counted as terminal and not as a drop.
    EXPECT_EQ(services.stats->drops.load(), 0u);
}

TEST(RunInvocation, AFrameEmittedOnAnUnwiredPortIsDroppedAndTheRecordSettlesFailed) {
    PipelineBuilder b;
    // Emits on three ports, of which only "ok" gets a wire below.
    b.node("a", emit_on({"ok", "nowhere", "out"}));
    b.node("sink", drop_it(), "sink");
    b.wire("a", "ok", {"sink"});
    auto services = with_stats();
    LogCapture log(kExecLog);
    auto r = run_record(b.build(), json::object(), services);
    EXPECT_EQ(b.ran(), (std::vector<std::string>{"a", "sink"}));
    // The sink accepted its frame, but the two unwired frames fail the record as a whole.
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Failed);
    // An emitted "out" without wires is as unwired as any other port.
    EXPECT_EQ(services.stats->unwired_drops.load(), 2u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"warning: pipeline: node 'a' port 'nowhere' is unwired; frame dropped",
                                        "warning: pipeline: node 'a' port 'out' is unwired; frame dropped"}));
    // The sink answers with a drop, and for this kind of node that counts as an output.
    EXPECT_EQ(b.stats("sink").out.load(), 1u);
}

TEST(RunInvocation, ATerminalOutputCountsButSettlesDone) {
    PipelineBuilder b;
    b.node("a", [](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        std::vector<Frame> out;
        // The clone has to be made before the move, which leaves f without its content.
        out.push_back(f.clone());
        out.push_back(std::move(f));
        co_return outcome::Continue{std::move(out)};
    });
    auto services = with_stats();
    auto r = run_record(b.build(), json{{"v", 1}}, services, {.capture = true});
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
    EXPECT_EQ(services.stats->terminal_unrouted.load(), 2u);
    // The captured output is one document, not a list of two. Both frames carry the same payload,
    // so this holds whichever of them was kept.
    EXPECT_EQ(r.verdict->output, (json{{"v", 1}}));
    EXPECT_EQ(b.stats("a").out.load(), 2u);
}

// A Continue without frames is a valid end of the path: the wire to b is not followed, no output
// is counted and the record is Done.
TEST(RunInvocation, AnEmptyContinueRoutesNothingAndCountsNoOutput) {
    PipelineBuilder b;
    b.node("a", [](Frame, StepContext&) -> asio::awaitable<NodeOutcome> { co_return outcome::Continue{}; });
    b.node("b", pass_on("b"));
    b.wire("a", "out", {"b"});
    auto r = run_record(b.build(), json::object(), with_stats());
    EXPECT_EQ(b.ran(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(b.stats("a").out.load(), 0u);
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
}

// The same drop outcome is counted by node kind and by the node's own last trace entry: a filter's
// drop is no output, and neither is that of a sink which noted a failure.
TEST(RunInvocation, ADropEndsThePathDoneAndASinkThatAcceptedCountsAnOutput) {
    PipelineBuilder b;
    b.node("f", drop_it(), "filter");
    auto r = run_record(b.build(), json::object(), with_stats());
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
    EXPECT_EQ(b.stats("f").out.load(), 0u);

    PipelineBuilder s;
    s.node(
        "sink",
        [](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
            f.trace.push_back({"sink", "sink", "out", model::TraceStatus::Fail, core::Instant::now(), "refused"});
            co_return outcome::Drop{std::move(f.trace)};
        },
        "sink");
    (void)run_record(s.build(), json::object(), with_stats());
    // Its own last entry says it did not deliver.
    EXPECT_EQ(s.stats("sink").out.load(), 0u);
}

// The record's acknowledgement is lent to each step: a node that takes a
// part of it (a sink whose target confirms later) keeps the record open
// after the run has ended, until that part settles. A record without one
// lends nothing.
TEST(RunInvocation, AStepMayKeepAPartOfTheRecordsAcknowledgement) {
    for (const bool with_ack : {true, false}) {
        SCOPED_TRACE(with_ack);
        // Held by shared pointers so that the step can store into them and the test can read them
        // after the run, when the frame and its context are gone.
        auto kept = std::make_shared<std::optional<core::Ack>>();
        auto lent = std::make_shared<bool>(false);
        PipelineBuilder b;
        b.node("first", pass_on("first"));
        b.node(
            "sink",
            [kept, lent](Frame f, StepContext& ctx) -> asio::awaitable<NodeOutcome> {
                *lent = ctx.record_ack != nullptr;
                // The part is taken while the step runs and its share is still open, so the record
                // cannot settle before the kept part does.
                if (ctx.record_ack) *kept = ctx.record_ack->add_part();
                co_return outcome::Drop{std::move(f.trace)};
            },
            "sink");
        b.wire("first", "out", {"sink"});
        auto settled = std::make_shared<std::optional<AckOutcome>>();
        RunOptions options;
        options.with_ack = with_ack;
        auto r = run_record(b.build(), json::object(), with_stats(), options);
        EXPECT_EQ(*lent, with_ack);
        if (!with_ack) continue;
        // The run is over and each step has returned, yet the kept part alone holds the verdict
        // back.
        EXPECT_EQ(verdict_of(r), "unsettled");
        ASSERT_TRUE(kept->has_value());
        (*kept)->on_settle([settled](AckOutcome o) { *settled = o; });
        (*kept)->settle(AckOutcome::Done);
        // The hook was registered before settle and runs within that call, so its value can be
        // read at once.
        EXPECT_EQ(*settled, AckOutcome::Done);
    }
}

// The hook belongs to the dedupe step, but it must hear how the whole record ended: here the
// Failed that comes from the node after it. It is called exactly once, whether or not the record
// brought an acknowledgement.
TEST(RunInvocation, ContinueAfterRegistersItsHookOnTheRecordOrAFreshHandle) {
    for (const bool with_ack : {true, false}) {
        SCOPED_TRACE(with_ack);
        std::vector<AckOutcome> heard;
        PipelineBuilder b;
        b.node("dedupe", continue_after([&](AckOutcome o) { heard.push_back(o); }), "dedupe");
        b.node("bad", fail_with("no"));
        b.wire("dedupe", "out", {"bad"});
        auto r = run_record(b.build(), json::object(), with_stats(), {.with_ack = with_ack});
        EXPECT_EQ(heard, std::vector<AckOutcome>{AckOutcome::Failed});
    }
}

TEST(RunInvocation, AMissingNodeSettlesRetryWithAWarning) {
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    // The wire names a node that was never added; this surfaces only when the frame's turn at it
    // comes.
    b.wire("a", "out", {"ghost"});
    LogCapture log(kExecLog);
    auto r = run_record(b.build(), json::object(), with_stats());
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Retry);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: pipeline: node 'ghost' missing at runtime"}));
}

// Unlike a node that reports a failure, a throw is handed to the caller as r.failure. The record
// still gets its verdict, although c is queued and its share has not run.
TEST(RunInvocation, ANodeThatThrowsEndsTheRunAndTheRecordIsRedelivered) {
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.node("boom", throw_it());
    b.node("c", pass_on("c"));
    b.wire("a", "out", {"boom", "c"});
    auto r = run_record(b.build(), json::object(), with_stats());
    EXPECT_TRUE(r.failure);
    ASSERT_TRUE(r.verdict);
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Retry);
}

// Only some kinds have a latency bucket. Both nodes run, but the sum over the buckets is 1, so the
// dedupe step is not timed under any kind.
TEST(RunInvocation, TimedKindsAreCountedPerKind) {
    PipelineBuilder b;
    b.node("a", pass_on("a"), "filter");
    b.node("b", pass_on("b"), "dedupe");
    b.wire("a", "out", {"b"});
    auto services = with_stats();
    (void)run_record(b.build(), json::object(), services);
    // The index is optional and is dereferenced unchecked, so the kind named here must be one that
    // has a bucket.
    EXPECT_EQ(services.stats->latency[*latency_kind_index("filter")].count.load(), 1u);
    std::uint64_t all = 0;
    for (const auto& bucket : services.stats->latency) all += bucket.count.load();
    EXPECT_EQ(all, 1u);
}

}  // namespace
}  // namespace kelm::pipeline::executor

namespace kelm::pipeline::executor {
namespace {

// Notes every sample it is handed.
class NotingSampler : public model::DebugSampler {
public:
    // Stores its own strings because the arguments are only views. Samples become "node:label",
    // such as "s:in"; the payload is ignored.
    void debug_sample(std::string_view node_id, std::string_view label, const nlohmann::json&,
                      std::string_view detail) override {
        seen.push_back(std::string(node_id) + ":" + std::string(label));
        // Empty details are left out, so details does not line up index by index with seen.
        if (!detail.empty()) details.emplace_back(detail);
    }
    std::vector<std::string> seen;
    std::vector<std::string> details;
};

// Watchers see a sink that took the record as its output, and any other
// drop as a drop.
TEST(RunInvocation, WatchersSeeASinksAcceptanceAsAnOutput) {
    struct Case {
        const char* name;
        const char* kind;
        // Status of the entry the node adds to its own trace before it drops the frame; none means
        // it adds nothing.
        std::optional<model::TraceStatus> own_entry;
        std::vector<std::string> seen;
    };
    // For a sink, only an own entry that says it did not deliver turns the "out" sample into
    // "drop"; no entry counts as delivered. A filter's drop is shown as a drop without any entry.
    const Case cases[] = {
        {"a sink that delivered", "sink", std::nullopt, {"s:in", "s:out"}},
        {"a sink whose own entry says ok", "sink", model::TraceStatus::Ok, {"s:in", "s:out"}},
        {"a sink whose own entry says it did not deliver", "sink", model::TraceStatus::Fail, {"s:in", "s:drop"}},
        {"a filter that rejects", "filter", std::nullopt, {"s:in", "s:drop"}},
    };
    for (const auto& c : cases) {
        PipelineBuilder b;
        const auto own = c.own_entry;
        b.node(
            "s",
            [own, kind = std::string(c.kind)](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
                if (own) f.trace.push_back({"s", kind, "out", *own, core::Instant::now(), std::nullopt});
                co_return outcome::Drop{std::move(f.trace)};
            },
            c.kind);
        auto sampler = std::make_shared<NotingSampler>();
        RunServices services;
        // The sampler is shared with the run and read again after it. These services carry no
        // stats, so the samples do not depend on the counters.
        services.debug_for = [&](std::string_view, std::string_view) { return sampler; };
        testing::run_record(b.build(), nlohmann::json{{"t", 1}}, services);
        EXPECT_EQ(sampler->seen, c.seen) << c.name;
    }
}

// Whether the trace store sampled the run changes nothing of how a step's
// end is counted and shown: the node notes its step as the nodes do.
TEST(RunInvocation, AStepEndsTheSameInRunsTheTraceStoreDidNotSample) {
    // Runs each case twice, sampled and not. The expected output count and samples are the same
    // for both, so neither may depend on the trace being kept.
    struct Case {
        const char* name;
        const char* kind;
        std::optional<model::TraceStatus> own_entry;
        const char* message;
        std::uint64_t out;
        std::vector<std::string> seen;
    };
    // The status a node notes decides over its kind: a sink that notes Drop counts 0 outputs and
    // shows "s:drop", while one that notes nothing counts 1.
    const Case cases[] = {
        {"a sink that delivered", "sink", model::TraceStatus::Ok, nullptr, 1, {"s:in", "s:out"}},
        {"a sink that noted nothing", "sink", std::nullopt, nullptr, 1, {"s:in", "s:out"}},
        {"a sink that dropped an invalid frame",
         "sink",
         model::TraceStatus::Drop,
         "invalid frame dropped: x",
         0,
         {"s:in", "s:drop"}},
        {"a filter that rejects", "filter", model::TraceStatus::Drop, nullptr, 0, {"s:in", "s:drop"}},
        {"a validate node that drops", "validate", model::TraceStatus::Drop, "no id", 0, {"s:in", "s:drop"}},
    };
    for (const bool traced : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (traced ? ", sampled" : ", not sampled"));
            PipelineBuilder b;
            b.node("first", [](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
                // An earlier step's own end that is not the node's.
                records::trace_node_step(f, "first", "map", "out", model::TraceStatus::Drop, "elsewhere");
                std::vector<Frame> out;
                out.push_back(std::move(f));
                co_return outcome::Continue{std::move(out)};
            });
            const auto own = c.own_entry;
            const std::optional<std::string> message = c.message ? std::optional<std::string>(c.message) : std::nullopt;
            b.node(
                "s",
                [own, message, kind = std::string(c.kind)](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
                    // Notes the step through the shared helper and not by pushing onto f.trace, so
                    // the node's end is known in runs that are not sampled too.
                    if (own) records::trace_node_step(f, "s", kind, "out", *own, message);
                    co_return outcome::Drop{std::move(f.trace)};
                },
                c.kind);
            b.wire("first", "out", {"s"});
            auto sampler = std::make_shared<NotingSampler>();
            auto services = with_stats();
            services.debug_for = [&](std::string_view, std::string_view) { return sampler; };
            const auto r = run_record(b.build(), json{{"t", 1}}, services, {.traced = traced});
            EXPECT_EQ(verdict_of(r), "done");
            EXPECT_EQ(b.stats("s").out.load(), c.out);
            // The node "first" is sampled as well, so its samples are filtered out before the
            // comparison.
            std::vector<std::string> from_s;
            for (const auto& seen : sampler->seen)
                if (seen.starts_with("s:")) from_s.push_back(seen);
            EXPECT_EQ(from_s, c.seen);
            // The message must reach the watcher as a detail; other details may stand beside it.
            if (c.message) EXPECT_THAT(sampler->details, ::testing::Contains(std::string(c.message)));
        }
    }
}

// The sampler is looked up by the record's source and machine, once for the invocation and not for
// each sample: one question is noted although the run samples more than once.
TEST(RunInvocation, EachInvocationAsksForTheSamplerOfItsRecord) {
    PipelineBuilder b;
    b.node("n1", testing::pass_on("n1"));
    auto sampler = std::make_shared<NotingSampler>();
    std::vector<std::string> asked;
    RunServices services;
    services.debug_for = [&](std::string_view source, std::string_view machine_id) {
        asked.push_back(std::string(source) + ":" + std::string(machine_id));
        return sampler;
    };
    testing::run_record(b.build(), nlohmann::json{{"t", 1}}, services);
    EXPECT_EQ(asked, std::vector<std::string>{"modbus:press-1"});
    EXPECT_FALSE(sampler->seen.empty());
    EXPECT_EQ(sampler->seen.front(), "n1:in");

    // Nobody watching: no sampler, and the run goes on without samples.
    services.debug_for = [](std::string_view, std::string_view) { return std::shared_ptr<model::DebugSampler>(); };
    auto r = testing::run_record(b.build(), nlohmann::json{{"t", 1}}, services);
    EXPECT_FALSE(r.failure);
}

}  // namespace
}  // namespace kelm::pipeline::executor
