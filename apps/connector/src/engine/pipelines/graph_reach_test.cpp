// Reachability from the entry and backwards to a set of nodes, and the wired
// output ports.
#include "engine/pipelines/graph_reach.hpp"

#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline {
namespace {

using testing::edge;
using testing::node;
using testing::pipeline;
using Ids = std::set<std::string, std::less<>>;

TEST(GraphReach, EntryReachesOverEveryPortAndNotBackwards) {
    // a -> b (out), b -> c (error), d -> a, e unconnected, c -> a closes a loop.
    auto p =
        pipeline("a", {node("pass", "a"), node("pass", "b"), node("pass", "c"), node("pass", "d"), node("pass", "e")},
                 {edge("a", "b"), edge("b", "c", "error"), edge("d", "a"), edge("c", "a")});
    EXPECT_EQ(reachable_from_entry(PipelineInput::of(p)), (Ids{"a", "b", "c"}));
    p.entry = "e";
    EXPECT_EQ(reachable_from_entry(PipelineInput::of(p)), (Ids{"e"}));
    p.entry = "missing";
    EXPECT_EQ(reachable_from_entry(PipelineInput::of(p)), (Ids{"missing"}));
}

TEST(GraphReach, CanReachAnyWalksBackwards) {
    const std::vector<Edge> edges = {edge("a", "b"), edge("b", "c"), edge("x", "c", "error"), edge("c", "d"),
                                     edge("y", "z")};
    const std::vector<std::string> targets = {"c"};
    EXPECT_EQ(can_reach_any(edges, targets), (Ids{"a", "b", "c", "x"}));
    const std::vector<std::string> two = {"b", "z"};
    EXPECT_EQ(can_reach_any(edges, two), (Ids{"a", "b", "y", "z"}));
    EXPECT_EQ(can_reach_any(edges, {}), Ids{});
    // Loops end.
    const std::vector<Edge> loop = {edge("a", "b"), edge("b", "a")};
    const std::vector<std::string> a = {"a"};
    EXPECT_EQ(can_reach_any(loop, a), (Ids{"a", "b"}));
}

TEST(GraphReach, EdgePortPairs) {
    const std::vector<Edge> edges = {edge("a", "b"), edge("a", "c"), edge("a", "d", "error"), edge("b", "c", "hi")};
    EXPECT_EQ(edge_port_pairs(edges),
              (std::set<std::pair<std::string, std::string>>{{"a", "error"}, {"a", "out"}, {"b", "hi"}}));
}

}  // namespace
}  // namespace kelm::pipeline
