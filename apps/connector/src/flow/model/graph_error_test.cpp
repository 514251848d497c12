// The texts of the pipeline graph errors and the node each names; the JSON
// form of flow findings.
#include "flow/model/graph_error.hpp"

#include <gtest/gtest.h>

#include "core/record.hpp"
#include "flow/model/flow_issue.hpp"

namespace kelm::pipeline::model {
namespace {

// Holds one row for each kind, made through its factory, so a factory that puts an argument in the
// wrong field shows up in the text or in the node. A new kind needs a row added by hand. The texts
// are compared whole, because they are what a failed route shows.
TEST(PipelineGraphError, TextsAndNodes) {
    using E = PipelineGraphError;
    struct Case {
        E error;
        const char* text;
        std::optional<std::string> node;
    };
    // The step count 18446744073709551615 is the largest 64-bit unsigned value and would print
    // differently after a signed or narrower conversion. The escaped bytes E2 80 94 are the UTF-8
    // form of the dash that the format string holds as a plain character, so that row also fails
    // if the source is read in another encoding.
    const Case cases[] = {
        {E::no_nodes(), "pipeline has no nodes", std::nullopt},
        {E::unknown_entry("start"), "entry node 'start' does not exist", "start"},
        {E::duplicate_node("a"), "duplicate node id 'a'", "a"},
        {E::unknown_edge_node("a", "zz"), "edge from 'a' references unknown node 'zz'", "a"},
        {E::unknown_edge_port("br", "hot"), "edge from 'br' references unknown port 'hot'", "br"},
        {E::cycle(), "pipeline graph contains a cycle (DAGs only)", std::nullopt},
        {E::map_max("m"), "map node 'm' is missing `max` or exceeds the ceiling", "m"},
        {E::script_compile("t", "SyntaxError: unexpected token"),
         "node 't' script failed to compile: SyntaxError: unexpected token", "t"},
        {E::unresolved_openapi("h", "erp.getOrder"), "http node 'h' references unresolved OpenAPI op 'erp.getOrder'",
         "h"},
        {E::unwired_port("br", "hot"),
         "node 'br' output port 'hot' has no outgoing edge; frames routed there would be dropped silently (wire it to "
         "a node \xE2\x80\x94 e.g. a `filter` with `when: \"false\"` to drop intentionally)",
         "br"},
        {E::sink_node("s", "sink node needs a target (`sink`)"), "sink node 's': sink node needs a target (`sink`)",
         "s"},
        {E::sink_outgoing_edge("s"), "sink node 's' has an outgoing edge, but sinks are terminal", "s"},
        {E::too_many_steps(18446744073709551615ull, 100000),
         "pipeline needs up to 18446744073709551615 node steps per event; the runtime cap is 100000", std::nullopt},
        {E::many({"duplicate node id 'a'", "pipeline graph contains a cycle (DAGs only)"}),
         "duplicate node id 'a'; pipeline graph contains a cycle (DAGs only)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.fmt(), c.text);
        EXPECT_EQ(c.error.node_id(), c.node) << c.text;
    }
}

// An absent id leaves its member out altogether instead of writing null. The comparison is on the
// exact text, so the order of the members counts too.
TEST(FlowFindings, JsonLeavesAbsentIdsOut) {
    EXPECT_EQ(core::write_json_text(FlowIssue::on_node("n1", "bad")), R"({"node_id":"n1","message":"bad"})");
    EXPECT_EQ(core::write_json_text(FlowWarning::on_edge("e1", "odd")), R"({"edge_id":"e1","message":"odd"})");
    EXPECT_EQ(core::write_json_text(FlowIssue::on_flow("x")), R"({"message":"x"})");
    // The fields are filled in the order message, node, edge, while the JSON writes the message
    // last.
    FlowIssue both{"m", "n", "e"};
    EXPECT_EQ(core::write_json_text(both), R"({"node_id":"n","edge_id":"e","message":"m"})");
    // Message and node are the same on both sides; only the edge id differs, so equality has to
    // take it into account.
    EXPECT_NE(both, FlowIssue::on_node("n", "m"));
}

}  // namespace
}  // namespace kelm::pipeline::model
