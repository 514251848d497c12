/*
 * Checks the edge builder by its written JSON and the source walk by draining a cursor over small
 * hand-built node lists. One helper makes a node from a type and a JSON object of further members,
 * another collects what the walk yields, and a table pairs node lists with the expected texts.
 */
#include "flow/model/flow_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::model {
namespace {

using nlohmann::json;

TEST(MakeFlowEdge, JoinsTheIdsAndHasNoFurtherMembers) {
    const FlowEdge edge = make_flow_edge("c", "k");
    EXPECT_EQ(core::write_json_text(edge), R"({"id":"c->k","from":"c","from_port":"out","to":"k"})");
    EXPECT_TRUE(edge.extra.empty());
    // Nothing is checked.
    EXPECT_EQ(make_flow_edge("", "").id, "->");
}

// Each member of the JSON object becomes one entry of `extra`. Passing `{}` gives a null value,
// which has nothing to iterate over, so the node gets no further members.
FlowNode node_of(std::string type, json members) {
    FlowNode n;
    n.id = "n";
    n.type = std::move(type);
    for (auto& [k, v] : members.items()) n.extra[k] = v;
    return n;
}

// The cursor holds iterators into `nodes`, so the list must outlive it and stay unchanged during
// the walk.
std::vector<std::string> all_matches(const std::vector<FlowNode>& nodes) {
    std::vector<std::string> out;
    FlowNodeCursor cursor{nodes.begin(), nodes.end()};
    while (auto match = next_app_source_match(cursor)) out.push_back(*match);
    // Exhausted, it stays so.
    EXPECT_EQ(next_app_source_match(cursor), std::nullopt);
    EXPECT_TRUE(cursor.at == cursor.end);
    return out;
}

// In the second row only `app:x/f` is left out: the string "true", the number 1 and null do not
// disable a node. The type and prefix checks respect case, so `Source` and `APP:a` yield nothing.
TEST(NextAppSourceMatch, YieldsEnabledAppSourcesInNodeOrder) {
    struct Case {
        const char* name;
        std::vector<FlowNode> nodes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"an empty list", {}, {}},
        {"enabled, or disabled by anything but the boolean true",
         {node_of("source", {{"match", "app:a/f"}}), node_of("source", {{"match", "app:b/f"}, {"disabled", false}}),
          node_of("source", {{"match", "app:c/f"}, {"disabled", "true"}}),
          node_of("source", {{"match", "app:d/f"}, {"disabled", 1}}),
          node_of("source", {{"match", "app:e/f"}, {"disabled", nullptr}}),
          node_of("source", {{"match", "app:x/f"}, {"disabled", true}})},
         {"app:a/f", "app:b/f", "app:c/f", "app:d/f", "app:e/f"}},
        {"the bare prefix", {node_of("source", {{"match", "app:"}})}, {"app:"}},
        {"other matches are passed over",
         {node_of("source", {{"match", "APP:a"}}), node_of("source", {{"match", "app"}}),
          node_of("source", {{"match", 7}}), node_of("source", {}), node_of("source", {{"match", "webhook:/in"}})},
         {}},
        {"only source nodes", {node_of("Source", {{"match", "app:a"}}), node_of("http", {{"match", "app:a"}})}, {}},
        {"duplicates come once per node",
         {node_of("source", {{"match", "app:a/f"}}), node_of("pass", {}), node_of("source", {{"match", "app:a/f"}})},
         {"app:a/f", "app:a/f"}},
        {"the flow tab is not consulted", {node_of("source", {{"match", "app:a/f"}, {"flow", "off"}})}, {"app:a/f"}},
    };
    // The row's name is streamed so that a failure tells which list was walked.
    for (const auto& c : cases) EXPECT_EQ(all_matches(c.nodes), c.expected) << c.name;
}

}  // namespace
}  // namespace kelm::pipeline::model
