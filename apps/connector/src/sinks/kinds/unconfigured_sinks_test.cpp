// The warnings for sink nodes whose family is not configured.
#include "sinks/kinds/unconfigured_sinks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::sinks::kinds {
namespace {

using pipeline::model::FlowNode;
using pipeline::model::FlowWarning;

FlowNode flow_node(std::string id, std::string type, nlohmann::json extra = nlohmann::json::object()) {
    FlowNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    for (auto& [k, v] : extra.items()) n.extra[k] = v;
    return n;
}

TEST(SinkKinds, UnconfiguredSinkWarnings) {
    const std::vector<FlowNode> nodes = {
        flow_node("s1", "sink", {{"sink", "MQTT"}}),                      // not available: warned, as written
        flow_node("s2", "sink", {{"sink", "nats"}}),                      // available
        flow_node("s3", "sink", {{"sink", "pg"}, {"disabled", true}}),    // disabled
        flow_node("s4", "sink", {{"sink", "pg"}, {"disabled", "true"}}),  // only the boolean disables
        flow_node("s5", "sink", {{"sink", "kafka"}}),                     // unknown: no family, no warning here
        flow_node("s6", "sink"),                                          // no target
        flow_node("t1", "transform", {{"sink", "mqtt"}}),                 // not a sink node
        flow_node("s7", "sink", {{"sink", 5}}),                           // not a text
    };
    const std::vector<std::string> available = {"hub", "nats"};
    auto w = unconfigured_sink_warnings(nodes, available);
    EXPECT_EQ(w,
              (std::vector<FlowWarning>{
                  FlowWarning::on_node(
                      "s1", "sink 'MQTT' is not configured on this connector: records reaching this node are skipped"),
                  FlowWarning::on_node(
                      "s4", "sink 'pg' is not configured on this connector: records reaching this node are skipped"),
              }));
}

}  // namespace
}  // namespace kelm::sinks::kinds
