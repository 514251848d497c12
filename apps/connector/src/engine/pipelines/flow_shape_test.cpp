// Shape warnings: which nodes a reshaped frame reaches, what restores the
// shape, and the exact warning text.
#include "engine/pipelines/flow_shape.hpp"

#include "engine/pipelines/graph_order.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline {
namespace {

using model::FlowWarning;
using testing::edge;
using testing::node;
using testing::pipeline;

// Builds the expected warning independently of the production constant. Both gaps are 22 blanks
// wide, so a change to either blank run in the real message fails the comparisons that use this
// helper.
std::string shape_message(std::string_view kind) {
    const std::string gap(22, ' ');
    return std::string(kind) + " node needs a canonical machine record but is fed by a map/http node that" + gap +
           "changes the frame shape; it will fail at runtime unless a JS transform" + gap + "restores the shape first";
}

// Runs the check on a fresh list. The order has to be topological because a node marks its targets
// only when it is visited: a filter visited ahead of the map feeding it would get no warning.
std::vector<FlowWarning> warnings_for(const PipelineSpec& p) {
    auto order = topological_order(PipelineInput::of(p));
    EXPECT_TRUE(order);
    std::vector<FlowWarning> out;
    flow_shape_warnings(PipelineInput::of(p), *order, out);
    return out;
}

TEST(FlowShapeWarnings, TextKeepsItsBlankRuns) {
    auto p = pipeline("m", {node("map", "m", {{"over", "items"}, {"max", 5}}), node("filter", "f", {{"when", "true"}})},
                      {edge("m", "f")});
    auto w = warnings_for(p);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], FlowWarning::on_node("f", shape_message("filter")));
    // The text is spelled out in full here so that the blank runs are checked against a literal as
    // well as against shape_message, which assembles them from a count.
    EXPECT_EQ(w[0].message,
              "filter node needs a canonical machine record but is fed by a map/http node that                      "
              "changes the frame shape; it will fail at runtime unless a JS transform                      restores "
              "the shape first");
}

// Each row is a small graph with the complete list of warnings it should give, so an empty list
// asserts that nothing is reported.
TEST(FlowShapeWarnings, WhatReshapesAndWhatRestores) {
    struct Case {
        const char* name;
        std::vector<NodeSpec> nodes;
        std::vector<Edge> edges;
        // Compared as a vector, so the sequence counts too: warnings come in the order the nodes
        // are visited.
        std::vector<FlowWarning> expected;
    };
    // Merge and backend words are trimmed and lower-cased before comparison, which is why " Merge
    // " keeps the shape and " DSL" counts as DSL. In the DSL row, m marks t, t is warned about
    // and, being marked itself, marks f, giving two warnings. In the last row m1 marks both f and
    // m2, then m2 marks f again; marks form a set and f is visited once, so one warning results.
    // The "error" edge carries the mark like the other one because only an edge's ends are read.
    const Case cases[] = {
        {"http without merge reshapes",
         {node("http", "h", {{"url", "https://x"}}), node("branch", "b", {{"branches", nlohmann::json::array()}})},
         {edge("h", "b")},
         {FlowWarning::on_node("b", shape_message("branch"))}},
        {"http merging its answer keeps the shape",
         {node("http", "h", {{"url", "https://x"}, {"merge", " Merge "}}), node("filter", "f", {{"when", "true"}})},
         {edge("h", "f")},
         {}},
        {"http with another merge word reshapes",
         {node("http", "h", {{"url", "https://x"}, {"merge", "replace"}}), node("filter", "f", {{"when", "true"}})},
         {edge("h", "f")},
         {FlowWarning::on_node("f", shape_message("filter"))}},
        {"soap without merge reshapes",
         {node("soap", "s", {{"url", "https://x"}, {"body", "<Ping/>"}}), node("filter", "f", {{"when", "true"}})},
         {edge("s", "f")},
         {FlowWarning::on_node("f", shape_message("filter"))}},
        {"a pass node carries the reshaped frame on, every port",
         {node("map", "m", {{"over", "items"}}), node("pass", "p"), node("filter", "f", {{"when", "true"}}),
          node("branch", "b", {{"branches", nlohmann::json::array()}})},
         {edge("m", "p"), edge("p", "f"), edge("p", "b", "error")},
         {FlowWarning::on_node("f", shape_message("filter")), FlowWarning::on_node("b", shape_message("branch"))}},
        {"a JS transform restores the shape",
         {node("map", "m", {{"over", "items"}}), node("transform", "t", {{"backend", "js"}}),
          node("filter", "f", {{"when", "true"}})},
         {edge("m", "t"), edge("t", "f")},
         {}},
        {"a transform without backend is JS",
         {node("map", "m", {{"over", "items"}}), node("transform", "t"), node("filter", "f", {{"when", "true"}})},
         {edge("m", "t"), edge("t", "f")},
         {}},
        {"a DSL transform is warned about and does not restore",
         {node("map", "m", {{"over", "items"}}), node("transform", "t", {{"backend", " DSL"}}),
          node("filter", "f", {{"when", "true"}})},
         {edge("m", "t"), edge("t", "f")},
         {FlowWarning::on_node("t", shape_message("transform")), FlowWarning::on_node("f", shape_message("filter"))}},
        {"a filter before the map is fine",
         {node("filter", "f", {{"when", "true"}}), node("map", "m", {{"over", "items"}}),
          node("sink", "s", {{"sinks", {"hub"}}})},
         {edge("f", "m"), edge("m", "s")},
         {}},
        {"one warning per node however many paths",
         {node("map", "m1", {{"over", "items"}}), node("map", "m2", {{"over", "items"}}),
          node("filter", "f", {{"when", "true"}})},
         {edge("m1", "f"), edge("m2", "f"), edge("m1", "m2")},
         {FlowWarning::on_node("f", shape_message("filter"))}},
    };
    for (const auto& c : cases) {
        // The first node's id is passed as the pipeline's first argument, so a new row should list
        // its starting node first.
        auto p = pipeline(node_spec_id(c.nodes.front()), c.nodes, c.edges);
        // The row's name is printed on failure, and since this is an EXPECT the remaining rows
        // still run.
        EXPECT_EQ(warnings_for(p), c.expected) << c.name;
    }
}

TEST(FlowShapeWarnings, AppendsToTheGivenList) {
    auto p = pipeline("m", {node("map", "m", {{"over", "items"}}), node("filter", "f", {{"when", "true"}})},
                      {edge("m", "f")});
    std::vector<FlowWarning> warnings = {FlowWarning::on_flow("earlier")};
    // The order is given by hand, map before filter, so this test does not depend on
    // topological_order. The earlier entry must keep its place at the front, with the filter's
    // warning added after it.
    flow_shape_warnings(PipelineInput::of(p), {"m", "f"}, warnings);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].message, "earlier");
}

}  // namespace
}  // namespace kelm::pipeline
