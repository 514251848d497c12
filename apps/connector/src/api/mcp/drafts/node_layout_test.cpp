// The layout of unplaced nodes: columns by longest path, beside the placed
// predecessor of greatest x, never on an occupied cell, placed nodes kept.
#include "api/mcp/drafts/node_layout.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp::drafts {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;

struct Node {
    std::string id;
    json fields = json::object();
};

FlowDoc make(const std::vector<Node>& nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
    json value{{"nodes", json::array()}, {"edges", json::array()}};
    for (const Node& n : nodes) {
        json node = n.fields;
        node["id"] = n.id;
        node["type"] = "transform";
        value["nodes"].push_back(node);
    }
    for (const auto& [from, to] : edges) value["edges"].push_back({{"from", from}, {"to", to}});
    auto doc = FlowDoc::from_json_value(value);
    EXPECT_TRUE(doc) << value.dump();
    return doc ? std::move(*doc) : FlowDoc{};
}

std::vector<std::pair<double, double>> positions(FlowDoc doc) {
    layout_unplaced_nodes(doc);
    std::vector<std::pair<double, double>> out;
    for (const auto& node : doc.nodes) {
        const auto& x = node.extra.at("x");
        const auto& y = node.extra.at("y");
        out.emplace_back(x.get<double>(), y.get<double>());
    }
    return out;
}

json at(double x, double y) {
    return {{"x", x}, {"y", y}};
}

json other(double x, double y) {
    return {{"x", x}, {"y", y}, {"flow", "other"}};
}

TEST(NodeLayout, PlacesUnplacedNodesAsTheRulesSay) {
    using P = std::vector<std::pair<double, double>>;
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        std::vector<std::pair<std::string, std::string>> edges;
        P expected;
    };
    const json main_tab{{"flow", "main"}};
    const std::vector<Case> cases = {
        {"a chain with no positions",
         {{"a"}, {"b"}, {"c"}},
         {{"a", "b"}, {"b", "c"}},
         {{40, 60}, {300, 60}, {560, 60}}},
        {"three in one column", {{"a"}, {"b"}, {"c"}}, {}, {{40, 60}, {40, 170}, {40, 280}}},
        {"below the tab's lowest placed node",
         {{"p", json{{"x", 900}, {"y", 500}, {"flow", "main"}}}, {"n", main_tab}},
         {},
         {{900, 500}, {40, 610}}},
        {"beside the predecessor of greatest x",
         {{"p1", at(100, 10)}, {"p2", at(400, 20)}, {"n"}},
         {{"p1", "n"}, {"p2", "n"}},
         {{100, 10}, {400, 20}, {660, 20}}},
        {"the later edge wins a tie",
         {{"p1", at(400, 10)}, {"p2", at(400, 300)}, {"n"}},
         {{"p1", "n"}, {"p2", "n"}},
         {{400, 10}, {400, 300}, {660, 300}}},
        // Nodes of another tab occupy cells without lowering this tab's rows.
        {"occupied cells push down by rows",
         {{"o1", other(40, 60)}, {"o2", other(40, 170)}, {"n"}},
         {},
         {{40, 60}, {40, 170}, {40, 280}}},
        {"four units below still shares the cell", {{"o", other(40, 64)}, {"n"}}, {}, {{40, 64}, {40, 170}}},
        {"six units below does not", {{"o", other(40, 66)}, {"n"}}, {}, {{40, 66}, {40, 60}}},
        {"a cycle ends and both get positions", {{"a"}, {"b"}}, {{"a", "b"}, {"b", "a"}}, {{560, 60}, {300, 60}}},
        {"an edge to no node changes nothing", {{"a"}}, {{"ghost", "a"}, {"a", "ghost"}}, {{40, 60}}},
        // So far down that a row's step is lost in rounding, or the cell is
        // past the integers: the node shares the cell instead of the layout
        // never ending.
        {"a row's step lost in rounding",
         {{"p", json{{"x", 40}, {"y", 1e19}, {"flow", "main"}}}, {"n", main_tab}},
         {},
         {{40, 1e19}, {40, 1e19}}},
        {"beside a predecessor, the cell taken",
         {{"a", json{{"x", 40}, {"y", 1e20}, {"flow", "main"}}},
          {"b", json{{"x", 300}, {"y", 1e20}, {"flow", "main"}}},
          {"n", main_tab}},
         {{"a", "n"}},
         {{40, 1e20}, {300, 1e20}, {300, 1e20}}},
        {"a saturated cell", {{"p", json{{"x", 40}, {"y", 1e300}, {"flow", "main"}}}, {"n", main_tab}}, {},
         {{40, 1e300}, {40, 1e300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(positions(make(c.nodes, c.edges)), c.expected);
    }
}

TEST(NodeLayout, PlacedDocumentsStayExactlyAsTheyWere) {
    const FlowDoc placed = make({{"a", at(10, 10)}, {"b", json{{"x", 10}, {"y", 10}}}}, {{"a", "b"}});
    FlowDoc doc = placed;
    layout_unplaced_nodes(doc);
    EXPECT_EQ(doc.to_json_text(), placed.to_json_text());
}

TEST(NodeLayout, AStringCoordinateIsUnplacedAndPositionsAreWrittenWithAFraction) {
    FlowDoc doc = make({{"a", json{{"x", 100}, {"y", "5"}}}}, {});
    layout_unplaced_nodes(doc);
    EXPECT_EQ(doc.nodes[0].extra.at("x").dump(), "40.0");
    EXPECT_EQ(doc.nodes[0].extra.at("y").dump(), "60.0");
    EXPECT_FALSE(node_position(make({{"b", json{{"x", 1}}}}, {}).nodes[0].extra));
}

TEST(NodeLayout, NodesWithoutATextTabShareTheEmptyTab) {
    // The placed node without a tab sets the bottom for the one whose
    // `flow` is a number: both are in the tab with the empty name.
    const auto got = positions(make({{"p", at(900, 300)}, {"n", json{{"flow", 7}}}}, {}));
    EXPECT_EQ(got[1], std::make_pair(40.0, 410.0));
}

}  // namespace
}  // namespace kelm::api::mcp::drafts
