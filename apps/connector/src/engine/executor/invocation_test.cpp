// The invocation's bookkeeping: forks only where a join can use them,
// wire-order queueing (undo chains in front), settling everything at once,
// and the end of the run with repeated steps removed.
#include "engine/executor/invocation.hpp"

#include <gtest/gtest.h>

#include "engine/executor/invocation_test_support.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace testing;
using nlohmann::json;

// The pipeline holds no nodes: these tests call the bookkeeping directly and run no step. Entry
// and id differ, which lets the filing test tell which of the two reaches the recorder.
Invocation invocation_of(bool has_join, RunServices services = {}) {
    auto p = std::make_shared<CompiledPipeline>();
    p->input.id = "flow-1";
    p->input.entry = "source-1";
    p->has_join = has_join;
    return Invocation(p, "modbus", "press-1", 9, std::move(services), false);
}

// Targets from the front of the queue to its back, so a comparison checks order as well as
// content.
std::vector<std::string> targets_of(const Invocation& inv) {
    std::vector<std::string> out;
    for (const auto& item : inv.queue) out.push_back(item.target);
    return out;
}

TEST(InvocationForks, AForkOpensOnlyForTwoOrMoreDeliveriesWhereAJoinExists) {
    auto joined = invocation_of(true);
    EXPECT_FALSE(joined.open_fork(1).opened);
    EXPECT_FALSE(joined.open_fork(0).opened);
    const auto first = joined.open_fork(2);
    const auto second = joined.open_fork(4);
    EXPECT_TRUE(first.opened);
    // The two refused calls above used up no number: the first fork that opens still gets 1.
    EXPECT_EQ(first.fork_id, 1u);
    EXPECT_EQ(second.fork_id, 2u);
    EXPECT_TRUE(joined.fork_started.contains(1));

    auto plain = invocation_of(false);
    EXPECT_FALSE(plain.open_fork(4).opened);
    EXPECT_TRUE(plain.fork_started.empty());
}

TEST(InvocationForks, TwoPortsOfTwoWiresEachNumberTheirBranchesInEmissionOrder) {
    auto inv = invocation_of(true);
    // The record already sits on branch 1 of fork 5; a new fork must add a level below this one
    // and leave it intact.
    const ForkStack parent{{5, 1}};
    // One fork covers both ports, so it is opened with the sum of their wires, 2 + 2 = 4, before
    // anything is queued.
    const auto fork = inv.open_fork(4);
    std::uint32_t branch = 0;
    // The call advances `branch`, so the second port goes on at 2. Restarting at 0 for each port
    // would give "b" and "d" the same place in the fork, and a join could not tell them apart.
    inv.enqueue_edges("a", {"b", "c"}, Frame::make(json{{"n", 1}}, "s", "m"), parent, fork, branch, false);
    inv.enqueue_edges("a", {"d", "e"}, Frame::make(json{{"n", 2}}, "s", "m"), parent, fork, branch, false);
    ASSERT_EQ(inv.queue.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // With fork number 1, the item for "d" (i = 2) carries {5, 1} and then {1, 2}.
        EXPECT_EQ(inv.queue[i].forks, (ForkStack{{5, 1}, {fork.fork_id, i}}));
        EXPECT_EQ(inv.queue[i].from, "a");
        EXPECT_FALSE(inv.queue[i].precomputed);
    }
    EXPECT_EQ(targets_of(inv), (std::vector<std::string>{"b", "c", "d", "e"}));

    // A single wire keeps the parent's path as it is.
    auto single = invocation_of(true);
    std::uint32_t none = 0;
    // One delivery opens no fork, so no level is added and the counter has no effect on the item's
    // path.
    single.enqueue_edges("a", {"b"}, Frame::make(json::object(), "s", "m"), parent, single.open_fork(1), none, false);
    EXPECT_EQ(single.queue.front().forks, parent);
}

TEST(InvocationQueue, OrdinaryItemsGoLastAndUndoItemsFirstInWireOrder) {
    auto inv = invocation_of(false);
    std::uint32_t branch = 0;
    inv.enqueue_edges("x", {"q1"}, Frame::make(json::object(), "s", "m"), {}, {}, branch, false);
    inv.enqueue_edges("a", {"b", "c"}, Frame::make(json::object(), "s", "m"), {}, {}, branch, false);
    // The undo pair goes in front as a block. Pushing its targets to the front one at a time would
    // turn them round to "u2", "u1".
    inv.enqueue_edges("u", {"u1", "u2"}, Frame::make(json::object(), "s", "m"), {}, {}, branch, true);
    EXPECT_EQ(targets_of(inv), (std::vector<std::string>{"u1", "u2", "q1", "b", "c"}));
}

TEST(InvocationQueue, EveryWireButTheLastGetsACloneHoldingOneMoreShare) {
    auto inv = invocation_of(false);
    auto [ack, receiver] = core::Ack::create();
    auto frame = Frame::make(json{{"n", 1}}, "s", "m");
    // The frame now holds the only share of the settlement; queueing it on three wires has to add
    // two more, one for each clone.
    frame.ack = std::move(ack);
    std::uint32_t branch = 0;
    inv.enqueue_edges("a", {"b", "c", "d"}, std::move(frame), {}, {}, branch, false);
    ASSERT_EQ(inv.queue.size(), 3u);
    // Clones share the record's value instead of copying it, so a wide fan-out costs little until
    // a branch edits its record.
    EXPECT_TRUE(inv.queue[0].frame.value.shares_with(inv.queue[2].frame.value));
    inv.queue[0].frame.ack->settle(core::AckOutcome::Done);
    inv.queue[1].frame.ack->settle(core::AckOutcome::Done);
    // Two of three shares are settled, so there is no verdict yet. One share too few would answer
    // here already, and the source would hear of success while "d" still waits.
    EXPECT_FALSE(receiver.try_get());
    inv.queue[2].frame.ack->settle(core::AckOutcome::Done);
    EXPECT_EQ(receiver.try_get()->outcome, core::AckOutcome::Done);
}

TEST(InvocationSettle, KeepsUndoWorkWhenAskedAndSettlesTheRestWithTheVerdict) {
    auto inv = invocation_of(true);
    auto [ack, receiver] = core::Ack::create();
    // Adds one trace step before the fan-out, so the items for "b" and "c" both carry it.
    auto frame = stepped(Frame::make(json::object(), "s", "m"), "a");
    frame.ack = std::move(ack);
    std::uint32_t branch = 0;
    inv.enqueue_edges("a", {"b", "c"}, std::move(frame), {}, {}, branch, false);
    inv.enqueue_edges("u", {"u1"}, Frame::make(json::object(), "s", "m"), {}, {}, branch, true);
    PendingJoin waiting{"j", 0, false, {}};
    // The arrival waiting at the join takes a third share of the same record. Settling the queue
    // alone would leave this one open, so the verdict below also depends on the join's arrivals
    // being settled.
    waiting.arrivals.push_back({Frame::make(json::object(), "s", "m"), {}, inv.queue[1].frame.ack->add_part(), "b", 0});
    inv.joins.push_back(std::move(waiting));
    // The same join id again, but for undo work: the flag, not the id, decides which of the two
    // entries survives.
    inv.joins.push_back(PendingJoin{"j", 0, true, {}});

    // The second argument keeps undo work: "u1" and the undo join stay, while "b", "c" and the
    // waiting arrival settle as Failed.
    inv.settle(core::AckOutcome::Failed, true);
    EXPECT_EQ(targets_of(inv), (std::vector<std::string>{"u1"}));
    ASSERT_EQ(inv.joins.size(), 1u);
    EXPECT_TRUE(inv.joins[0].undo);
    EXPECT_EQ(receiver.try_get()->outcome, core::AckOutcome::Failed);
    EXPECT_EQ(inv.trace.size(), 1u);  // the trails of both settled items: their one shared step
}

TEST(InvocationSettle, TheWorstVerdictOfAllSharesWins) {
    using core::AckOutcome;
    struct Case {
        AckOutcome first, second, expected;
    };
    // Retry outranks Failed, and Failed outranks Done. Retry and Failed are tried in both orders,
    // since a rule of "last one wins" or "first one wins" would pass only one of them.
    const Case cases[] = {
        {AckOutcome::Failed, AckOutcome::Retry, AckOutcome::Retry},
        {AckOutcome::Failed, AckOutcome::Done, AckOutcome::Failed},
        {AckOutcome::Done, AckOutcome::Done, AckOutcome::Done},
        {AckOutcome::Retry, AckOutcome::Failed, AckOutcome::Retry},
    };
    for (const auto& c : cases) {
        auto [ack, receiver] = core::Ack::create();
        // The second share is taken before the first settles; with a single share, that first
        // settlement would already decide the verdict.
        auto other = ack.add_part();
        ack.settle(c.first);
        other.settle(c.second);
        EXPECT_EQ(receiver.try_get()->outcome, c.expected);
    }
}

// Each branch of a fan-out ends with the whole trail before it: kept, the
// shared steps are held once, so a traced record fanned out to thousands of
// targets does not hold thousands of copies of its trace.
TEST(InvocationKeepTrail, StepsSharedByTrailsAreKeptOnce) {
    auto inv = invocation_of(false);
    const auto t = core::Instant::now();
    using S = model::TraceStatus;
    const std::vector<TraceEntry> prefix = {{"a", "map", "out", S::Ok, t, std::nullopt},
                                            {"b", "filter", "out", S::Ok, t, std::nullopt},
                                            {"c", "map", "out", S::Ok, t, std::nullopt}};
    auto first = prefix;
    first.push_back({"x", "filter", "out", S::Ok, t, std::nullopt});
    auto second = prefix;
    second.push_back({"y", "filter", "out", S::Ok, t, std::nullopt});
    inv.keep_trail(first);
    // Eight steps come in over the two calls and five stay: the second trail adds only "y",
    // because "a", "b" and "c" are already held.
    inv.keep_trail(second);
    std::vector<std::string> nodes;
    for (const auto& e : inv.trace) nodes.push_back(e.node_id);
    EXPECT_EQ(nodes, (std::vector<std::string>{"a", "b", "c", "x", "y"}));
    // Ending the run finds no further repeats, so the count stays at five.
    EXPECT_EQ(std::move(inv).complete().size(), 5u);
}

TEST(InvocationComplete, RepeatedStepsAppearOnceWhateverTheirKindOrMessage) {
    auto inv = invocation_of(false);
    const auto t = core::Instant::now();
    auto later = t;
    // Wraps to stay below a full second: 999,999,999 becomes 0, which still differs from `t`.
    later.nanos = (later.nanos + 1) % 1'000'000'000;
    using S = model::TraceStatus;
    inv.trace = {
        {"a", "map", "out", S::Ok, t, std::nullopt},
        {"a", "filter", "out", S::Ok, t, std::string("other")},  // a repeat: kind and message not compared
        {"a", "map", "out", S::Fail, t, std::nullopt},           // other status
        {"a", "map", "error", S::Ok, t, std::nullopt},           // other port
        {"a", "map", "out", S::Ok, later, std::nullopt},         // other time
        {"b", "map", "out", S::Ok, t, std::nullopt},             // other node
    };
    auto trace = std::move(inv).complete();
    // Only the second entry goes, as it matches the first in node, port, status and time; a
    // difference in any one of these four keeps a step.
    ASSERT_EQ(trace.size(), 5u);
    // The earlier of two equal steps is the one kept, hence "map" and not "filter"; the Fail entry
    // then moves up to index 1.
    EXPECT_EQ(trace[0].kind, "map");
    EXPECT_EQ(trace[1].status, S::Fail);
}

// Files what the run reports, in order.
struct InsightLog : InsightRecorder {
    struct Run {
        std::string flow;
        CallOutcome outcome;
        std::uint32_t retries;
    };
    std::vector<Run> runs;
    std::vector<std::pair<std::string, CallOutcome>> calls;
    void record_flow_run(std::string_view flow, std::uint64_t, CallOutcome outcome, std::uint32_t retries) override {
        // Copies the name, since the view need not outlive the call while the log is read after
        // the run has ended.
        runs.push_back({std::string(flow), outcome, retries});
    }
    void record_node_call(std::string_view node, std::uint64_t, CallOutcome outcome) override {
        calls.emplace_back(std::string(node), outcome);
    }
};

TEST(InvocationComplete, FilesTheRunThenReleasesTheHeldSettlementsInOrder) {
    auto services = with_stats();
    auto insight = std::make_shared<InsightLog>();
    services.insight = insight;
    struct Case {
        std::uint32_t failures, retries;
        CallOutcome expected;
    };
    // A failure outweighs retries: 1 failure with 2 retries files Fail, and only a run without
    // failures files Retry.
    const Case cases[] = {{0, 0, CallOutcome::Ok}, {1, 2, CallOutcome::Fail}, {0, 1, CallOutcome::Retry}};
    for (const auto& c : cases) {
        auto inv = invocation_of(false, services);
        inv.failures = c.failures;
        inv.retries = c.retries;
        auto [ack, receiver] = core::Ack::create();
        // Holds back a settlement as the run would, with an outcome unrelated to the run's own, so
        // the two can be checked apart.
        inv.deferred.push_back({std::move(ack), core::AckOutcome::Failed});
        (void)std::move(inv).complete();
        // Failed in all three cases, even where the run is filed as Ok: the held outcome is passed
        // on as it was stored.
        EXPECT_EQ(receiver.try_get()->outcome, core::AckOutcome::Failed);
        // The log is shared by the cases and grows with each, so the newest entry belongs to the
        // current one.
        EXPECT_EQ(insight->runs.back().outcome, c.expected);
        EXPECT_EQ(insight->runs.back().retries, c.retries);
        // Filed by the entry node, through which the recorder finds the flow.
        EXPECT_EQ(insight->runs.back().flow, "source-1");
    }
    // Without the engine's statistics nothing is filed.
    RunServices bare;
    // The recorder is set but `stats` stays null, and that alone keeps the run from being filed.
    bare.insight = insight;
    const auto before = insight->runs.size();
    (void)std::move(invocation_of(false, bare)).complete();
    EXPECT_EQ(insight->runs.size(), before);
}

}  // namespace
}  // namespace kelm::pipeline::executor
