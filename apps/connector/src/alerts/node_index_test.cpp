#include "alerts/node_index.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/alerts_registry.hpp"

namespace kelm::alerts {
namespace {

using pipeline::model::FlowDoc;
using pipeline::model::FlowMeta;
using pipeline::model::FlowNode;

FlowNode node(std::string id, nlohmann::json settings = nlohmann::json::object()) {
    FlowNode n;
    n.id = std::move(id);
    n.type = "transform";
    for (auto& [k, v] : settings.items()) n.extra[k] = v;
    return n;
}

FlowMeta tab(std::string id, std::string name) {
    FlowMeta t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
}

TEST(NodeIndex, FlowNamesAndLabelsAsAlertsShowThem) {
    FlowDoc doc;
    // A repeated tab id: the first tab names it.
    doc.flows = {tab("f1", "Packing"), tab("f2", ""), tab("f1", "Later")};
    doc.nodes = {node("a"),
                 node("b", {{"flow", "f2"}, {"label", "  Scale  "}}),
                 node("c", {{"flow", "gone"}, {"label", "   "}}),
                 node("d", {{"flow", 7}, {"label", 3}}),
                 node("a", {{"label", "Again"}})};
    const auto index = build_node_index(doc);
    const struct {
        std::string id;
        NodeInfo info;
    } cases[] = {
        {"a", {"Packing", "Again"}},      // the later node of an id wins
        {"b", {"f2", "  Scale  "}},       // an empty tab name: its id; label as written
        {"c", {"gone", std::nullopt}},    // no such tab: the flow id; blank label: none
        {"d", {"Packing", std::nullopt}}, // settings that are not strings count as absent
    };
    ASSERT_EQ(index.size(), 4u);
    for (const auto& c : cases) EXPECT_EQ(index.at(c.id), c.info) << c.id;
}

TEST(NodeIndex, WithoutTabsEveryNodeIsInMain) {
    FlowDoc doc;
    doc.nodes = {node("a")};
    EXPECT_EQ(build_node_index(doc).at("a"), (NodeInfo{"main", std::nullopt}));
}

TEST(NodeIndex, AReplacedIndexForgetsRemovedNodes) {
    AlertsRegistry registry;
    FlowDoc doc;
    doc.nodes = {node("a"), node("b")};
    registry.replace_node_index(build_node_index(doc));
    ASSERT_TRUE(registry.flow_info_for_node("b"));
    doc.nodes = {node("a")};
    registry.replace_node_index(build_node_index(doc));
    EXPECT_FALSE(registry.flow_info_for_node("b"));
    EXPECT_TRUE(registry.flow_info_for_node("a"));
}

}  // namespace
}  // namespace kelm::alerts
