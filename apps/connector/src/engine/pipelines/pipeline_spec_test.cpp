// Filling in a configured pipeline's defaults, and reading the complete
// form from JSON.
#include "engine/pipelines/pipeline_spec.hpp"

#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline {
namespace {

using testing::edge;
using testing::node;

TEST(PipelineSpecToFlow, DefaultsForIdEntryAndEdges) {
    PipelineSpecConfig config;
    config.nodes = {node("pass", "a"), node("filter", "b", {{"when", "true"}}),
                    node("sink", "c", {{"sinks", {"hub"}}})};
    // The fallback name becomes the id as it stands, colon included.
    auto p = PipelineSpec::to_flow("opcua:press-1", config);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "opcua:press-1");
    EXPECT_EQ(p->entry, "a");
    EXPECT_EQ(p->nodes, config.nodes);
    EXPECT_EQ(p->edges, (std::vector<Edge>{edge("a", "b"), edge("b", "c")}));

    // An empty edge list also gives the chain.
    config.edges = std::vector<Edge>{};
    // A present but empty list takes the same path as an absent one, so a pipeline of several
    // nodes cannot be configured to have no edges.
    EXPECT_EQ(PipelineSpec::to_flow("x", config)->edges, (std::vector<Edge>{edge("a", "b"), edge("b", "c")}));
}

TEST(PipelineSpecToFlow, ConfiguredValuesWin) {
    PipelineSpecConfig config;
    config.id = "custom";
    config.entry = "b";
    config.nodes = {node("pass", "a"), node("pass", "b")};
    // This edge runs against the list order and leaves from another port, so it cannot be mistaken
    // for the default chain a -> b.
    config.edges = std::vector<Edge>{edge("b", "a", "error")};
    auto p = PipelineSpec::to_flow("fallback", config);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "custom");
    EXPECT_EQ(p->entry, "b");
    EXPECT_EQ(p->edges, (std::vector<Edge>{edge("b", "a", "error")}));
}

TEST(PipelineSpecToFlow, SingleNodeHasNoEdgesAndNoNodesFails) {
    PipelineSpecConfig config;
    config.nodes = {node("transform", "only")};
    auto p = PipelineSpec::to_flow("route", config);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->entry, "only");
    EXPECT_TRUE(p->edges.empty());

    config.nodes.clear();
    // Configured edges do not make up for missing nodes, as the node check comes first.
    config.edges = std::vector<Edge>{edge("a", "b")};
    auto none = PipelineSpec::to_flow("route", config);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "pipeline has no nodes");
}

TEST(PipelineSpecJson, EveryMemberIsRequiredInOrder) {
    using nlohmann::json;
    // Each value is paired with the field the error has to name. The second one lacks both entry
    // and edges, and entry is expected because it comes first in the field order.
    const std::pair<json, const char*> missing[] = {
        {json{{"entry", "a"}, {"nodes", json::array()}, {"edges", json::array()}}, "id"},
        {json{{"id", "p"}, {"nodes", json::array()}}, "entry"},
        {json{{"id", "p"}, {"entry", "a"}, {"edges", json::array()}}, "nodes"},
        {json{{"id", "p"}, {"entry", "a"}, {"nodes", json::array()}}, "edges"},
    };
    for (const auto& [value, field] : missing) {
        auto r = core::read_json_value<PipelineSpec>(value);
        ASSERT_FALSE(r) << field;
        EXPECT_EQ(r.error().message, fmt::format("missing field `{}`", field));
    }
    // The edge leaves out `from_port`, which is not a required field, so it keeps its default
    // "out". Its target b is not among the nodes, and the read still succeeds: it checks the form
    // of the record, not whether the edges fit the node list.
    auto ok = core::read_json_value<PipelineSpec>(
        json::parse(R"({"id":"p","entry":"a","nodes":[{"type":"pass","id":"a"}],"edges":[{"from":"a","to":"b"}]})"));
    ASSERT_TRUE(ok) << ok.error().with_path();
    EXPECT_EQ(ok->edges, (std::vector<Edge>{edge("a", "b")}));
    // The id is read back through the node variant, which shows that the JSON object became a node
    // with its settings.
    EXPECT_EQ(node_spec_id(ok->nodes[0]), "a");
}

}  // namespace
}  // namespace kelm::pipeline
