/*
 * Checks which nodes count as outputs, first over default-built specs of each variant alternative,
 * then over specs read from JSON as a flow would supply them. The sql cases pin down the exact
 * match on mode, and the last tests cover the collected id set, with repeats and with nothing to
 * collect.
 */
#include "nodes/output_nodes.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::nodes {
namespace {

using nlohmann::json;

// One node of each kind with default settings, in kind table order.
template <std::size_t... I>
std::vector<NodeSpec> one_of_each(std::index_sequence<I...>) {
    // The pack expands to one element per index, each building the variant alternative at that
    // position with its defaults.
    return {NodeSpec(std::in_place_index<I>)...};
}

// A failed read is reported without stopping the test, and a default NodeSpec stands in so that
// the caller can go on. Text that is not JSON at all makes json::parse throw instead.
NodeSpec spec(std::string_view json_text) {
    auto v = core::read_json_value<NodeSpec>(json::parse(json_text));
    EXPECT_TRUE(v) << json_text << ": " << (v ? "" : v.error().with_path());
    return v ? std::move(*v) : NodeSpec{};
}

TEST(OutputNodes, KindsWhoseWorkLeavesTheFlow) {
    const std::vector<NodeKind> outputs = {NodeKind::http,   NodeKind::sink,      NodeKind::printer,
                                           NodeKind::ledger, NodeKind::reconcile, NodeKind::soap,
                                           NodeKind::email,  NodeKind::sftp,      NodeKind::verify};
    // The index sequence takes its length from the variant, so a newly added alternative is tested
    // without a change here and is expected to be no output until it is listed above.
    for (const NodeSpec& s : one_of_each(std::make_index_sequence<std::variant_size_v<NodeSpec>>{})) {
        const NodeKind kind = node_kind(s);
        const bool expected = std::find(outputs.begin(), outputs.end(), kind) != outputs.end();
        EXPECT_EQ(is_output_node(s), expected) << node_kind_name(kind);
    }
}

TEST(OutputNodes, SqlOnlyWhenItsModeIsExactlyExecute) {
    struct Case {
        std::string_view node;
        bool expected;
    };
    // Case and surrounding spaces matter: "Execute" and " execute" do not match. A missing or null
    // mode reads successfully and counts as no execute.
    const Case cases[] = {
        {R"({"type":"sql","query":"SELECT 1","id":"q"})", false},
        {R"({"type":"sql","query":"SELECT 1","id":"q","mode":"query"})", false},
        {R"({"type":"sql","query":"SELECT 1","id":"q","mode":"execute"})", true},
        {R"({"type":"sql","query":"SELECT 1","id":"q","mode":"Execute"})", false},
        {R"({"type":"sql","query":"SELECT 1","id":"q","mode":" execute"})", false},
        {R"({"type":"sql","query":"SELECT 1","id":"q","mode":null})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_output_node(spec(c.node)), c.expected) << c.node;
}

TEST(OutputNodes, IdsOfTheOutputNodesOfAFlow) {
    // Of nine nodes, two share the id s1 and only q1 of the two sql nodes executes, which leaves
    // three distinct ids.
    const std::vector<NodeSpec> flow = {
        spec(R"({"type":"transform","id":"t"})"),
        spec(R"({"type":"filter","id":"f","when":"true"})"),
        spec(R"({"type":"sink","id":"s1","sinks":["hub"]})"),
        spec(R"({"type":"http","id":"h","url":"https://x"})"),
        spec(R"({"type":"sql","query":"SELECT 1","id":"q1","mode":"execute"})"),
        spec(R"({"type":"sql","query":"SELECT 1","id":"q2","mode":"query"})"),
        spec(R"({"type":"sink","id":"s1","sinks":["hub"]})"),
        spec(R"({"type":"event","id":"e","event_type":"order.placed"})"),
        spec(R"({"type":"approve","id":"a"})"),
    };
    EXPECT_EQ(output_node_ids(flow), (std::unordered_set<std::string>{"s1", "h", "q1"}));
}

TEST(OutputNodes, AFlowOfTransformsAndFiltersHasNone) {
    EXPECT_TRUE(
        output_node_ids({spec(R"({"type":"transform","id":"t"})"), spec(R"({"type":"filter","id":"f","when":"true"})")})
            .empty());
    EXPECT_TRUE(output_node_ids({}).empty());
}

}  // namespace
}  // namespace kelm::pipeline::nodes
