/*
 * Checks the canonical node order and the flow lookup behind it. The helpers build flows and nodes
 * with little more than the members the order depends on, and the `flow` member is given as JSON
 * text so that values of the wrong type can be tried too. The sort cases pass through
 * flow_positions and then sort_nodes, and they compare ids with a tag attached, which makes the
 * order of equal nodes visible.
 */
#include "flow/model/node_order.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {
namespace {

using nlohmann::json;

// Only the id is set, as flow_positions reads nothing else.
FlowMeta flow(std::string id) {
    FlowMeta f;
    f.id = std::move(id);
    return f;
}

// A node of id `id`; `flow_member` is its `flow` member as JSON text, or
// empty for none. `tag` tells apart nodes that compare equal.
FlowNode node(std::string id, std::string_view flow_member, int tag = 0) {
    // The text is parsed, so a string needs its own quotes: `"main"` within the raw literal is a
    // flow id, while `null` or `7` gives a value that is no string. The tag lives in `extra` and
    // so travels with the node through the sort.
    FlowNode n;
    n.id = std::move(id);
    n.type = "pass";
    if (!flow_member.empty()) n.extra["flow"] = json::parse(flow_member);
    n.extra["tag"] = tag;
    return n;
}

// Takes the nodes by value and sorts that copy. The first listed flow serves as the default, or ""
// when there are none. Each entry reads id, "#", tag, so node "x" with tag 3 becomes "x#3".
std::vector<std::string> ids_after_sort(std::vector<FlowNode> nodes, const std::vector<FlowMeta>& flows) {
    const FlowPositions positions = flow_positions(flows);
    sort_nodes(nodes, positions, flows.empty() ? std::string_view{} : std::string_view(flows.front().id));
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id + "#" + std::to_string(n.extra.at("tag").get<int>()));
    return out;
}

TEST(FlowPositions, ListOrderWithTheFirstPositionOfARepeatedId) {
    // "b" stands at 0 and 2 and keeps 0. The repeat still uses up its place, so "c" gets 3 and not
    // 2.
    const FlowPositions p = flow_positions({flow("b"), flow("a"), flow("b"), flow("c")});
    EXPECT_EQ(p, (FlowPositions{{"a", 1}, {"b", 0}, {"c", 3}}));
    EXPECT_TRUE(flow_positions({}).empty());
}

TEST(NodeFlowId, TakesTheFlowMemberWhenItIsAStringElseTheDefault) {
    const FlowPositions p = flow_positions({flow("main"), flow("second")});
    constexpr std::size_t kUnlisted = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::string_view flow_member;
        std::size_t expected;
    };
    // An array holding "second" is not a string and falls back to "main" at 0. "gone" and "Second"
    // are strings, so they do not fall back: they are looked up as they stand, exactly by case,
    // and are not found.
    const Case cases[] = {
        {R"("second")", 1},       {R"("main")", 0},           {"", 0}, {"null", 0}, {"1", 0}, {R"(["second"])", 0},
        {R"("gone")", kUnlisted}, {R"("Second")", kUnlisted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node_flow_id(p, "main", node("n", c.flow_member).extra), c.expected) << c.flow_member;
    }
    // A default that is not listed, and an empty map, place the node last.
    EXPECT_EQ(node_flow_id(p, "gone", node("n", "").extra), kUnlisted);
    // With an empty map even a node that names the default flow has no position.
    EXPECT_EQ(node_flow_id({}, "main", node("n", R"("main")").extra), kUnlisted);
}

TEST(SortNodes, GroupsByFlowPositionThenIdAsBytes) {
    const std::vector<FlowMeta> flows = {flow("main"), flow("second")};
    struct Case {
        std::string name;
        std::vector<FlowNode> nodes;
        std::vector<std::string> expected;
    };
    // "node10" comes before "node9" because the bytes first differ at '1' against '9'. 'B' is
    // 0x42, 'a' is 0x61 and the accented letter starts with 0xC3, which is last only when bytes
    // compare as unsigned. Flows "x" and "y" are both unlisted and share the largest position, so
    // their nodes mix and only the id orders them. In the case of equal nodes, tags 1, 3 and 4
    // share flow and id and must keep that order.
    const Case cases[] = {
        {"nodes of the second flow follow every node of the first",
         {node("a", R"("second")"), node("z", R"("main")"), node("m", "")},
         {"m#0", "z#0", "a#0"}},
        {"ids compare as bytes, not numbers",
         {node("node9", ""), node("node10", ""), node("node1", "")},
         {"node1#0", "node10#0", "node9#0"}},
        {"a prefix comes first; upper case before lower; non-ASCII last",
         {node("ab", ""), node("\xc3\xa9", ""), node("a", ""), node("B", "")},
         {"B#0", "a#0", "ab#0", "\xc3\xa9#0"}},
        {"unlisted flows come last, ordered by id whatever flow they name",
         {node("c", R"("x")"), node("z", R"("second")"), node("a", R"("y")"), node("b", R"("x")")},
         {"z#0", "a#0", "b#0", "c#0"}},
        {"a flow that is not a string counts as the first flow",
         {node("b", R"("second")"), node("c", "7"), node("a", "{}")},
         {"a#0", "c#0", "b#0"}},
        {"equal nodes keep their order",
         {node("x", R"("main")", 1), node("a", R"("second")", 2), node("x", "", 3), node("x", R"("main")", 4)},
         {"x#1", "x#3", "x#4", "a#2"}},
        {"nothing to order", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_after_sort(c.nodes, flows), c.expected) << c.name;
}

TEST(SortNodes, RepeatedFlowIdSortsByItsFirstPosition) {
    // "a" is listed at 0 and 2: its nodes sort before those of "b" at 1.
    const std::vector<FlowMeta> flows = {flow("a"), flow("b"), flow("a")};
    // By id alone "1" would come first. The same would happen if "a" took its later position 2, so
    // the result shows that position 0 is used.
    EXPECT_EQ(ids_after_sort({node("1", R"("b")"), node("2", R"("a")")}, flows),
              (std::vector<std::string>{"2#0", "1#0"}));
}

// sort_nodes moves the nodes into a new vector, so this checks that type and settings arrive along
// with the id.
TEST(SortNodes, KeepsEveryMemberOfTheNodes) {
    std::vector<FlowNode> nodes = {node("b", ""), node("a", "")};
    // Only "b" gets this setting; it starts at index 0 and must be found with its node at index 1.
    nodes[0].extra["cfg"] = json::parse(R"({"k":[1,2]})");
    sort_nodes(nodes, flow_positions({flow("main")}), "main");
    // An assertion that stops the test, since the lines below index into the vector.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].id, "b");
    EXPECT_EQ(nodes[1].type, "pass");
    EXPECT_EQ(nodes[1].extra.at("cfg"), json::parse(R"({"k":[1,2]})"));
}

// Unlike sort_nodes, which is handed its default flow, node_in_flows takes it from the document:
// the first flow's id, or "" without flows.
TEST(NodeInFlows, TellsWhetherTheNodesFlowIsInTheSet) {
    FlowDoc doc;
    doc.flows = {flow("main"), flow("sub")};
    FlowDoc without_flows;
    struct Case {
        const char* name;
        // A reference, so both documents must outlive the table.
        const FlowDoc& doc;
        FlowIdSet flows;
        std::string_view flow_member;
        bool expected;
    };
    // Membership is tested against the given set and not the document's list, which is why "gone"
    // counts although no flow has that id. With no flows the fallback id is "", so a set holding
    // "" contains the node and a set holding "main" does not.
    const Case cases[] = {
        {"its flow member is in the set", doc, {"sub"}, R"("sub")", true},
        {"its flow member is not in the set", doc, {"main"}, R"("sub")", false},
        {"a flow member naming no listed flow still counts", doc, {"gone"}, R"("gone")", true},
        {"no flow member: the first flow", doc, {"main"}, "", true},
        {"no flow member, first flow not in the set", doc, {"sub"}, "", false},
        {"a number counts as the first flow", doc, {"main"}, "7", true},
        {"null counts as the first flow", doc, {"main"}, "null", true},
        {"an empty set holds nothing", doc, {}, R"("sub")", false},
        {"no flows: the flow with the empty id", without_flows, {""}, "", true},
        {"no flows, a number: the empty id", without_flows, {""}, "1", true},
        {"no flows, the empty id not in the set", without_flows, {"main"}, "", false},
        {"the empty id as a flow member", doc, {""}, R"("")", true},
        {"ids compare exactly", doc, {"Sub"}, R"("sub")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node_in_flows(c.flows, c.doc, node("n", c.flow_member).extra), c.expected) << c.name;
}

}  // namespace
}  // namespace kelm::pipeline::model
