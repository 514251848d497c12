// Topological order, depth and step counts on small graphs: chains,
// diamonds, cycles, repeated edges and map nodes whose `max` multiplies.
#include "engine/pipelines/graph_order.hpp"

#include <limits>

#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline {
namespace {

using testing::edge;
using testing::node;
using testing::pipeline;

// The counters start at a 0, e 0, b 1, c 1 and d 2, so the queue opens with a and e in list order.
// Passing a frees b and c, which line up behind e. Passing b only lowers d to 1, and c then frees
// it.
TEST(TopologicalOrder, SourcesFirstThenEachNodeAfterAllItsInputs) {
    // a -> b -> d, a -> c -> d, e alone.
    auto p =
        pipeline("a", {node("pass", "d"), node("pass", "b"), node("pass", "a"), node("pass", "c"), node("pass", "e")},
                 {edge("a", "b"), edge("a", "c", "error"), edge("b", "d"), edge("c", "d")});
    auto order = topological_order(PipelineInput::of(p));
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (std::vector<std::string>{"a", "e", "b", "c", "d"}));
}

// The counter of b starts at 2 and both edges are passed while a is handled, so b is queued at the
// second one only.
TEST(TopologicalOrder, RepeatedEdgesAreCountedAndPassed) {
    auto p = pipeline("a", {node("pass", "a"), node("pass", "b")}, {edge("a", "b"), edge("a", "b", "error")});
    auto order = topological_order(PipelineInput::of(p));
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (std::vector<std::string>{"a", "b"}));
}

TEST(TopologicalOrder, CyclesFail) {
    // Each graph leaves at least one of the three nodes unordered. In the third, b starts at 2 and
    // a brings it down to 1, but the edge from c is never passed, so the order holds a alone. In
    // the last, a and b are ordered while c waits for the ghost edge.
    const std::vector<std::vector<Edge>> cyclic = {
        {edge("a", "b"), edge("b", "a")},
        {edge("a", "a")},
        {edge("a", "b"), edge("b", "c"), edge("c", "b")},
        // An edge from outside the node list keeps its target from ever
        // becoming free.
        {edge("a", "b"), edge("ghost", "c")},
    };
    for (const auto& edges : cyclic) {
        auto p = pipeline("a", {node("pass", "a"), node("pass", "b"), node("pass", "c")}, edges);
        auto order = topological_order(PipelineInput::of(p));
        ASSERT_FALSE(order);
        EXPECT_EQ(order.error().fmt(), "pipeline graph contains a cycle (DAGs only)");
        // The error concerns the graph as a whole and names no single node.
        EXPECT_FALSE(order.error().node_id());
    }
}

TEST(PipelineDepth, LongestPathToTheEntryCountedInNodes) {
    struct Case {
        const char* name;
        std::string entry;
        std::vector<Edge> edges;
        std::uint64_t depth;
    };
    // In the case with two paths, the direct edge first gives c a length of 1, and the path
    // through b then raises it to 2, which is 3 nodes. The last two cases both end at 1, but by
    // different ways: an unknown entry has no recorded length, and a cycle leaves no lengths at
    // all.
    const Case cases[] = {
        {"entry without inputs", "a", {edge("a", "b"), edge("b", "c")}, 1},
        {"entry at the end of a chain", "c", {edge("a", "b"), edge("b", "c")}, 3},
        {"longest of two paths", "c", {edge("a", "c"), edge("a", "b"), edge("b", "c")}, 3},
        {"unknown entry", "zz", {edge("a", "b")}, 1},
        {"cycle gives no order", "b", {edge("a", "b"), edge("b", "a")}, 1},
    };
    for (const auto& c : cases) {
        auto p = pipeline(c.entry, {node("pass", "a"), node("pass", "b"), node("pass", "c")}, c.edges);
        EXPECT_EQ(pipeline_depth(PipelineInput::of(p)), c.depth) << c.name;
    }
}

TEST(PipelineSteps, MapMaxMultipliesWhatFlowsPastIt) {
    struct Case {
        const char* name;
        std::vector<NodeSpec> nodes;
        std::vector<Edge> edges;
        std::uint64_t steps;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The expected values are sums over the nodes. For the map of 10 that is 1 for a, 10 for b and
    // 10 for c, since b is no map and passes its count on unchanged. A map node itself is counted
    // by what arrives at it, not by its own `max`. In the saturating case b already stands at
    // kMax, so both the next product and the final sum have to stay there.
    const Case cases[] = {
        {"chain", {node("pass", "a"), node("pass", "b"), node("pass", "c")}, {edge("a", "b"), edge("b", "c")}, 3},
        {"map of 10 before two nodes",
         {node("map", "a", {{"over", "items"}, {"max", 10}}), node("pass", "b"), node("pass", "c")},
         {edge("a", "b"), edge("b", "c")},
         21},
        {"map without max counts once",
         {node("map", "a", {{"over", "items"}}), node("pass", "b")},
         {edge("a", "b")},
         2},
        {"map max 0 counts as 1",
         {node("map", "a", {{"over", "items"}, {"max", 0}}), node("pass", "b")},
         {edge("a", "b")},
         2},
        {"repeated edges each count",
         {node("pass", "a"), node("pass", "b")},
         {edge("a", "b"), edge("a", "b", "error")},
         3},
        {"nested maps multiply",
         {node("map", "a", {{"over", "items"}, {"max", 100}}), node("map", "b", {{"over", "items"}, {"max", 100}}),
          node("pass", "c")},
         {edge("a", "b"), edge("b", "c")},
         1 + 100 + 10000},
        {"saturates instead of wrapping",
         {node("map", "a", {{"over", "items"}, {"max", kMax}}), node("map", "b", {{"over", "items"}, {"max", kMax}}),
          node("pass", "c")},
         {edge("a", "b"), edge("b", "c")},
         kMax},
        {"nodes the entry does not reach count 0",
         {node("pass", "a"), node("pass", "x"), node("pass", "y")},
         {edge("x", "y")},
         1},
    };
    // The entry is a in every case. In the last one x and y are still part of the order, but no
    // count flows to them, so they add 0.
    for (const auto& c : cases) {
        auto p = pipeline("a", c.nodes, c.edges);
        auto order = topological_order(PipelineInput::of(p));
        // The step count walks an existing order, so a failed one has to stop the test before it
        // is dereferenced.
        ASSERT_TRUE(order) << c.name;
        EXPECT_EQ(pipeline_steps(PipelineInput::of(p), *order), c.steps) << c.name;
    }
}

}  // namespace
}  // namespace kelm::pipeline
