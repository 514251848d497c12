// Which nodes run, qualified ids, compensation targets.
#include "flow/model/flow_nodes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {
namespace {

// Each member of `extra` is copied into the node's own `extra` map, so `flow` and `disabled` reach
// active_nodes as plain JSON values of whatever type the case gives them.
FlowNode flow_node(std::string id, std::string type, nlohmann::json extra = nlohmann::json::object()) {
    FlowNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    for (auto& [k, v] : extra.items()) n.extra[k] = v;
    return n;
}

// Keeps the order of the pointers, so the expectations below check the order of the result as well
// as its members.
std::vector<std::string> ids(const std::vector<const FlowNode*>& nodes) {
    std::vector<std::string> out;
    for (const auto* n : nodes) out.push_back(n->id);
    return out;
}

TEST(ActiveNodes, CommentsDisabledNodesAndDisabledFlowsAreLeftOut) {
    const std::vector<FlowNode> nodes = {
        flow_node("a", "source", {{"flow", "f1"}}),
        flow_node("note", "comment", {{"flow", "f1"}}),
        flow_node("off", "transform", {{"flow", "f1"}, {"disabled", true}}),
        flow_node("still-on", "transform", {{"flow", "f1"}, {"disabled", "yes"}}),
        flow_node("b", "sink", {{"flow", "f2"}}),
        flow_node("default", "sink"),
        flow_node("odd-flow", "sink", {{"flow", 7}}),
    };
    // "b" goes with its flow f2, "note" for its type and "off" for `disabled: true`. "still-on"
    // stays because the string "yes" is not the boolean true, and "odd-flow" stays because a
    // number as `flow` counts as no flow, which puts it in the default f1.
    EXPECT_EQ(ids(active_nodes(nodes, {"f2"}, "f1")),
              (std::vector<std::string>{"a", "still-on", "default", "odd-flow"}));
    // Nodes without a flow follow the default flow's state.
    EXPECT_EQ(ids(active_nodes(nodes, {"main"}, "main")), (std::vector<std::string>{"a", "still-on", "b"}));
    // With no flow disabled, the comment node and the disabled node are still left out.
    EXPECT_EQ(ids(active_nodes(nodes, {}, "main")),
              (std::vector<std::string>{"a", "still-on", "b", "default", "odd-flow"}));
}

// The search favours the last segment: "call1::inner" gives "inner" although both are nodes, and
// "call1::ghost" falls back to "call1" because "ghost" is none.
TEST(QualifiedName, LastSegmentThatIsANode) {
    const std::vector<FlowNode> nodes = {flow_node("call1", "subflow"), flow_node("inner", "transform"),
                                         flow_node("x::y", "pass")};
    struct Case {
        const char* qualified;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"call1::inner", "inner"},
        {"call1::ghost", "call1"},
        {"inner", "inner"},
        {"ghost", std::nullopt},
        {"", std::nullopt},
        {"a::b::c", std::nullopt},
        // Segments come from splitting; an id holding "::" is never one.
        {"x::y", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qualified_name(nodes, c.qualified), c.expected) << c.qualified;
}

}  // namespace
}  // namespace kelm::pipeline::model
