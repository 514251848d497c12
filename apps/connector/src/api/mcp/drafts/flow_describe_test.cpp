// The short view of a flow: the twelve kept fields, edge lines, tabs whole.
#include "api/mcp/drafts/flow_describe.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp::drafts {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;

TEST(FlowDescribe, KeepsTheTwelveFieldsAndWritesOneLinePerEdge) {
    // `x`, `y`, `script` and `timeout_ms` are here to be dropped, while `disabled: false` checks
    // that a false value still counts as present. Edges e1 and e4 join the same two nodes.
    const json value = {
        {"flows",
         {{{"id", "main"}, {"name", "Main"}, {"color", "red"}}, {{"id", "off"}, {"name", "Off"}, {"disabled", true}}}},
        {"nodes",
         {{{"id", "in"}, {"type", "source"}, {"match", {{"any", 1}}}, {"x", 1}, {"y", 2}, {"script", "s"}},
          {{"id", "f"}, {"type", "filter"}, {"disabled", false}, {"sinks", {"a", "b"}}, {"timeout_ms", 5}},
          {{"id", "bare"}, {"type", "comment"}}}},
        {"edges",
         {{{"id", "e1"}, {"from", "in"}, {"to", "f"}},
          {{"id", "e2"}, {"from", "f"}, {"from_port", "true"}, {"to", "ok"}},
          {{"id", "e3"}, {"from", "f"}, {"from_port", "error"}, {"to", "bare"}},
          {{"id", "e4"}, {"from", "in"}, {"to", "f"}}}}};
    auto doc = FlowDoc::from_json_value(value);
    ASSERT_TRUE(doc);
    const json view = describe_flow(*doc);
    // Edges without a `from_port` must come out without brackets, and the repeated edge must
    // appear twice, in document order.
    EXPECT_EQ(view.at("edges"), json({"in > f", "f[true] > ok", "f[error] > bare", "in > f"}));
    EXPECT_EQ(view.at("nodes"), json({{{"id", "in"}, {"type", "source"}, {"match", {{"any", 1}}}},
                                      {{"id", "f"}, {"type", "filter"}, {"disabled", false}, {"sinks", {"a", "b"}}},
                                      {{"id", "bare"}, {"type", "comment"}}}));
    // Compared whole, so a tab member such as `color` has to survive both parsing and writing
    // back.
    EXPECT_EQ(view.at("flows"), value.at("flows"));
    EXPECT_EQ(tab_ids_text(doc->flows), "main, off");
    // With a single tab left there must be no separator at either end.
    doc->flows.pop_back();
    EXPECT_EQ(tab_ids_text(doc->flows), "main");
}

TEST(FlowDescribe, AnEmptyDocumentGivesThreeEmptyLists) {
    // All three keys stay present when there is nothing to list, so a reader can index them
    // without checking.
    EXPECT_EQ(describe_flow(FlowDoc{}),
              json({{"edges", json::array()}, {"flows", json::array()}, {"nodes", json::array()}}));
    EXPECT_EQ(tab_ids_text({}), "");
}

}  // namespace
}  // namespace kelm::api::mcp::drafts
