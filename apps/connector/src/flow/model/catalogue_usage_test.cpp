#include "flow/model/catalogue_usage.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

using nlohmann::json;

FlowDoc doc_of(const json& value) {
    auto doc = FlowDoc::from_json_value(value);
    EXPECT_TRUE(doc.has_value()) << doc.error().message;
    return doc.value_or(FlowDoc{});
}

NodeUsage usage(std::string flow, std::string flow_name, std::string node, std::string label, std::string kind,
                std::optional<std::string> source) {
    return {std::move(flow), std::move(flow_name), std::move(node), std::move(label), std::move(kind),
            std::move(source)};
}

TEST(CatalogueUsage, ProducersConsumersAndTablesWithTheirSource) {
    const auto doc = doc_of(json::parse(R"({
      "flows": [{"id": "f1", "name": "Orders"}, {"id": "f2", "name": ""}, {"id": "off", "disabled": true}],
      "nodes": [
        {"id": "late", "type": "source", "match": "late/*", "flow": "f1"},
        {"id": "early", "type": "source", "match": "early/*", "flow": "f1"},
        {"id": "v1", "type": "validate", "schema": "payment.confirmed", "flow": "f1", "label": "  check  "},
        {"id": "e1", "type": "event", "event_type": "payment.confirmed", "flow": "f1", "label": "   "},
        {"id": "v2", "type": "validate", "schema": "payment.confirmed", "flow": "f2"},
        {"id": "num", "type": "event", "event_type": 7},
        {"id": "lk", "type": "lookup", "table": "plants", "flow": "nowhere"},
        {"id": "gone", "type": "lookup", "table": "plants", "flow": "off"},
        {"id": "still", "type": "event", "event_type": "ticket.sold", "disabled": "true", "flow": "f2"}
      ],
      "edges": [
        {"from": "late", "to": "v1"},
        {"from": "early", "to": "v1"},
        {"from": "v1", "to": "e1"}
      ]
    })"));
    const auto got = flow_catalogue_usage(doc);
    // Two sources: the first in the node list wins, whatever the wire order.
    EXPECT_EQ(got.events.at("payment.confirmed"),
              (std::vector{usage("f1", "Orders", "e1", "e1", "event", "late/*")}));
    EXPECT_EQ(got.events.at("ticket.sold"), (std::vector{usage("f2", "f2", "still", "still", "event", std::nullopt)}));
    // A number is no event type.
    EXPECT_EQ(got.events.size(), 2U);
    EXPECT_EQ(got.validations.at("payment.confirmed"),
              (std::vector{usage("f1", "Orders", "v1", "  check  ", "validate", "late/*"),
                           usage("f2", "f2", "v2", "v2", "validate", std::nullopt)}));
    // A flow no tab has is enabled; a disabled tab's node is not listed.
    EXPECT_EQ(got.lookups.at("plants"), (std::vector{usage("nowhere", "nowhere", "lk", "lk", "lookup", std::nullopt)}));
}

TEST(CatalogueUsage, OnlyActiveWiresCount) {
    struct Case {
        std::string_view name;
        json between;
        std::optional<std::string> source;
    };
    const Case cases[] = {
        {"an enabled node", {{"id", "mid"}, {"type", "transform"}}, "in/*"},
        {"a disabled node", {{"id", "mid"}, {"type", "transform"}, {"disabled", true}}, std::nullopt},
        {"a comment", {{"id", "mid"}, {"type", "comment"}}, std::nullopt},
        {"a disabled tab", {{"id", "mid"}, {"type", "transform"}, {"flow", "off"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = doc_of({{"flows", {{{"id", "main"}}, {{"id", "off"}, {"disabled", true}}}},
                                 {"nodes",
                                  {{{"id", "src"}, {"type", "source"}, {"match", "in/*"}},
                                   c.between,
                                   {{"id", "ev"}, {"type", "event"}, {"event_type", "order.shipped"}}}},
                                 {"edges", {{{"from", "src"}, {"to", "mid"}}, {{"from", "mid"}, {"to", "ev"}}}}});
        const auto got = flow_catalogue_usage(doc);
        ASSERT_EQ(got.events.at("order.shipped").size(), 1U);
        EXPECT_EQ(got.events.at("order.shipped")[0].source, c.source);
    }
}

TEST(CatalogueUsage, ADocumentWithoutFlowsUsesMain) {
    const auto doc = doc_of({{"nodes", {{{"id", "lk"}, {"type", "lookup"}, {"table", "codes"}}}}});
    const auto got = flow_catalogue_usage(doc);
    const auto& u = got.lookups.at("codes").at(0);
    EXPECT_EQ(u.flow, "main");
    EXPECT_EQ(u.flow_name, "main");
    EXPECT_EQ(node_usage_json(u).dump(),
              R"({"flow_id":"main","flow_name":"main","node_id":"lk","node_kind":"lookup","node_label":"lk",)"
              R"("source_match":null})");
    EXPECT_TRUE(flow_catalogue_usage(FlowDoc{}).events.empty());
}

}  // namespace
}  // namespace kelm::pipeline::model
