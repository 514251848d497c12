// The join barrier: arrival-order merges, picks and placement, nested forks
// joining innermost first, time-outs tested when the join fires, and forks
// aborted by a failed branch.
#include <gtest/gtest.h>

#include "engine/executor/invocation_test_support.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace testing;
using core::AckOutcome;
using nlohmann::json;

// What reached the node after the join.
nodes::join::JoinNodeSpec join_spec(std::optional<std::string> merge, std::optional<std::string> pick,
                                    std::optional<std::string> into, std::optional<std::uint64_t> timeout_ms = {}) {
    // What is left unset falls to the join's defaults: an array of whole records that replaces the
    // base record.
    nodes::join::JoinNodeSpec spec;
    spec.merge = std::move(merge);
    spec.pick = std::move(pick);
    spec.into = std::move(into);
    spec.timeout_ms = timeout_ms;
    return spec;
}

// a fans out to x, y, z; y's path is one node longer; all meet at j.
struct ThreeBranches {
    PipelineBuilder b;
    // Shared with the collecting node, so the test can read it after the run.
    std::shared_ptr<std::vector<json>> seen = std::make_shared<std::vector<json>>();
    explicit ThreeBranches(nodes::join::JoinNodeSpec spec) {
        b.node("a", pass_on("a"));
        // mark leaves its node's name in `by`, so a merged record shows which marking node it
        // passed last. Nodes run in queue order: x and z reach j in the first round and y2 one
        // step later, hence x, z, y2 in the merges.
        b.node("x", mark("x"));
        b.node("y", mark("y"));
        b.node("y2", mark("y2"));
        b.node("z", mark("z"));
        b.join("j", std::move(spec));
        b.node("after", collect(seen));
        b.wire("a", "out", {"x", "y", "z"})
            .wire("x", "out", {"j"})
            .wire("y", "out", {"y2"})
            .wire("y2", "out", {"j"})
            .wire("z", "out", {"j"})
            .wire("j", "out", {"after"});
    }
};

// Without `into` the merged value replaces the record. With a.b it is placed in the base, the
// record from x, which is why that case keeps x's `by` and `n` beside the new member.
TEST(Join, MergesBranchesInArrivalOrderAndPlacesTheResult) {
    struct Case {
        const char* name;
        nodes::join::JoinNodeSpec spec;
        json expected;
    };
    const Case cases[] = {
        {"array of whole records", join_spec({}, {}, {}),
         json::array({{{"by", "x"}, {"n", 1}}, {{"by", "z"}, {"n", 1}}, {{"by", "y2"}, {"n", 1}}})},
        {"picked", join_spec({}, "by", {}), json::array({"x", "z", "y2"})},
        {"into a new member", join_spec({}, "by", "a.b"),
         json{{"a", {{"b", {"x", "z", "y2"}}}}, {"by", "x"}, {"n", 1}}},
        {"object by feeding node", join_spec("object", "by", {}), json{{"x", "x"}, {"y2", "y2"}, {"z", "z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeBranches t(c.spec);
        auto r = run_record(t.b.build(), json{{"n", 1}}, with_stats());
        ASSERT_EQ(t.seen->size(), 1u);
        EXPECT_EQ(t.seen->front(), c.expected);
        EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
    }
}

// A record nested as deep as the reader takes back: a merge would put it
// one level further down.
json nested_objects(std::size_t depth) {
    // Depth 1 is the empty object and each round wraps it once more, so a depth of 127 takes 126
    // rounds.
    json value = json::object();
    for (std::size_t i = 1; i < depth; ++i) value = json{{"x", std::move(value)}};
    return value;
}

TEST(Join, AMergeThatCannotBeMadeFailsTheJoinWithItsReason) {
    struct Case {
        const char* name;
        nodes::join::JoinNodeSpec spec;
        json input;
        std::string error;
    };
    // A record 127 deep inside an array makes 128 levels, and 125 under a.b makes 125 + 1 + 2 =
    // 128, each one over the limit. A text of 24 MiB passes for two branches (48) and fails at the
    // third (72). `items.0` asks for the first element of an empty array. No error port is wired,
    // so each failure settles the record Failed.
    const Case cases[] = {
        // Joins in a chain nested the record a level deeper at each one, and
        // doubled it, until a copy ran out of stack.
        {"deeper than a record may nest", join_spec({}, {}, {}), nested_objects(127),
         "j: join 'j': the merged record would nest deeper than 127 levels"},
        {"deeper once placed", join_spec({}, {}, "a.b"), nested_objects(125),
         "j: join 'j': the merged record would nest deeper than 127 levels"},
        {"more than the merge may hold", join_spec({}, {}, {}), json{{"s", std::string(24u << 20, 'w')}},
         "j: join 'j': the merged record would hold more than 64 MiB"},
        {"missing pick", join_spec({}, "items.0", {}), json{{"items", json::array()}},
         "j: join 'j': the branch from 'x' has no `items.0`"},
        {"into crosses a string", join_spec({}, {}, "a.b"), json{{"a", "text"}},
         "j: join 'j': `into` 'a.b' crosses a value that is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeBranches t(c.spec);
        auto r = run_record(t.b.build(), c.input, with_stats());
        EXPECT_TRUE(t.seen->empty());
        EXPECT_EQ(r.verdict->outcome, AckOutcome::Failed);
        EXPECT_EQ(r.verdict->error, c.error);
    }
}

// Both frames come from the same feeding node, so the second would overwrite the first under the
// key `map`; the join fails rather than lose one.
TEST(Join, AnObjectMergeOfTwoFramesFromOneNodeFails) {
    PipelineBuilder b;
    b.node("map", emit_on({"out", "out"}));
    b.join("j", join_spec("object", {}, {}));
    b.wire("map", "out", {"j"});
    auto r = run_record(b.build(), json::object(), with_stats());
    EXPECT_EQ(r.verdict->error,
              "j: join 'j': two branches arrive from 'map': an object merge needs one per feeding node (use "
              "`merge: array`)");
}

// The record carries no fork, so it waits under fork id 0, for which no time-out is tested: the
// limit of 1 ms cannot fail a slow run. The merge is still made and gives an array of one.
TEST(Join, ARecordWithoutAForkStillPassesTheJoinAsItsOnlyContribution) {
    auto seen = std::make_shared<std::vector<json>>();
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.join("j", join_spec({}, {}, {}, 1));
    b.node("after", collect(seen));
    b.wire("a", "out", {"j"}).wire("j", "out", {"after"});
    (void)run_record(b.build(), json{{"n", 1}}, with_stats());
    EXPECT_EQ(*seen, std::vector<json>{json::array({{{"n", 1}}})});
}

// When the queue runs empty both joins are waiting, outer with c's record alone. Were outer to
// fire first, it would merge without inner's result. c also reaches outer before that result does,
// so it comes first in the expected array.
TEST(Join, NestedForksJoinInnermostFirst) {
    auto seen = std::make_shared<std::vector<json>>();
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.node("b", pass_on("b"));
    b.node("c", mark("c"));
    b.node("d", mark("d"));
    b.node("e", mark("e"));
    b.join("inner", join_spec({}, "by", {}));
    b.join("outer");
    b.node("after", collect(seen));
    b.wire("a", "out", {"b", "c"})
        .wire("b", "out", {"d", "e"})
        .wire("d", "out", {"inner"})
        .wire("e", "out", {"inner"})
        .wire("inner", "out", {"outer"})
        .wire("c", "out", {"outer"})
        .wire("outer", "out", {"after"});
    auto r = run_record(b.build(), json::object(), with_stats());
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(*seen, std::vector<json>{json::array({{{"by", "c"}}, json::array({"d", "e"})})});
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
}

// One child per element of `items`, as the map node makes them.
Behaviour split_items() {
    // Each child is a clone whose value is then replaced by one element, so it keeps the rest of
    // the parent's frame while having a record of its own.
    return [](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        std::vector<Frame> out;
        for (const auto& item : f.value->at("items")) {
            auto child = f.clone();
            child.value.edit() = item;
            out.push_back(std::move(child));
        }
        co_return outcome::Continue{std::move(out)};
    };
}

// A map's children are one fork however many there are: a single child
// merges at the join after the map, not at the join around it.
TEST(Join, AMapsChildrenJoinAfterTheMapWhateverTheirNumber) {
    // The run with one item matters most. If that child had no fork of its own, inner would close
    // a's fork, its result would reach outer without any fork, and outer would fire twice, once
    // for x and once for the list.
    for (const int items : {1, 2, 3}) {
        SCOPED_TRACE(items);
        auto seen = std::make_shared<std::vector<json>>();
        PipelineBuilder b;
        b.node("a", pass_on("a"));
        b.node("m", split_items(), "map");
        b.node("x", mark("x"));
        b.join("inner");
        b.join("outer");
        b.node("after", collect(seen));
        b.wire("a", "out", {"m", "x"})
            .wire("m", "out", {"inner"})
            .wire("inner", "out", {"outer"})
            .wire("x", "out", {"outer"})
            .wire("outer", "out", {"after"});
        json list = json::array();
        for (int i = 0; i < items; ++i) list.push_back({{"i", i}});
        auto r = run_record(b.build(), json{{"items", list}}, with_stats());
        ASSERT_EQ(seen->size(), 1u);
        // x's record comes first because it is already waiting at outer when inner fires. It still
        // holds the whole `items`, as mark adds `by` and keeps the rest.
        EXPECT_EQ(seen->front(), json::array({{{"by", "x"}, {"items", list}}, list}));
        EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
    }
}

// x waits at j while y takes 30 ms, well over the limit of 5 ms. Nothing interrupts y; the
// lateness shows when j fires. The handler then takes the record, so it settles Done although the
// join failed, and a join's time-out counts among the node time-outs.
TEST(Join, BranchesSlowerThanTheTimeoutFailTheJoinWhenItFiresAndReachItsErrorPort) {
    auto handled = std::make_shared<std::vector<json>>();
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.node("x", mark("x"));
    b.node("y", slow(std::chrono::milliseconds(30)));
    b.join("j", join_spec({}, {}, {}, 5));
    b.node("handler", collect(handled));
    b.wire("a", "out", {"x", "y"}).wire("x", "out", {"j"}).wire("y", "out", {"j"}).wire("j", "error", {"handler"});
    auto services = with_stats();
    auto r = run_record(b.build(), json{{"n", 1}}, services);
    ASSERT_EQ(handled->size(), 1u);
    // The first branch's record, not merged.
    EXPECT_EQ(handled->front()["by"], "x");
    EXPECT_EQ(handled->front()["_error"]["stage"], "timeout");
    EXPECT_EQ(handled->front()["_error"]["message"], "join 'j' timed out: its branches took longer than 5ms");
    EXPECT_EQ(services.stats->node_timeouts.load(), 1u);
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Done);
}

// x and z still reach j and wait there. When the queue is empty, fire_next_join finds their fork
// aborted, settles both Done and merges nothing, so the verdict is the one from `bad`.
TEST(Join, AFailedBranchAbortsItsForkSoTheJoinNeverFires) {
    auto seen = std::make_shared<std::vector<json>>();
    PipelineBuilder b;
    b.node("a", pass_on("a"));
    b.node("x", mark("x"));
    b.node("bad", fail_with("broken"));
    b.node("z", mark("z"));
    b.join("j");
    b.node("after", collect(seen));
    b.wire("a", "out", {"x", "bad", "z"}).wire("x", "out", {"j"}).wire("z", "out", {"j"}).wire("j", "out", {"after"});
    auto r = run_record(b.build(), json::object(), with_stats());
    // The branch queued after the failure still ran.
    EXPECT_EQ(b.ran(), (std::vector<std::string>{"a", "x", "bad", "z"}));
    EXPECT_TRUE(seen->empty());
    EXPECT_EQ(r.verdict->outcome, AckOutcome::Failed);
}

}  // namespace
}  // namespace kelm::pipeline::executor
