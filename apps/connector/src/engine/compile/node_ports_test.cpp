// Output ports a node's wires may leave by, and the sink names check.
#include "engine/compile/node_ports.hpp"

#include <gtest/gtest.h>

#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline::compile {
namespace {

using nlohmann::json;
using pipeline::testing::node;

TEST(NodeOutputPorts, BranchRulesThenElseOnceEveryOtherKindOut) {
    // Builds a branch with one rule per port name, each with a condition that parses. Starting
    // from json::array() matters for the row without rules: an untouched json value would be null,
    // not an empty list.
    const auto rules = [](std::vector<std::string> ports) {
        json list = json::array();
        for (const auto& p : ports) list.push_back({{"port", p}, {"when", "true"}});
        return node("branch", "b", {{"branches", list}});
    };
    using Ports = std::vector<std::string>;
    const std::pair<NodeSpec, Ports> cases[] = {
        {rules({"hot", "cold"}), {"hot", "cold", "else"}},
        {rules({"else", "hot"}), {"else", "hot"}},
        {rules({"Else"}), {"Else", "else"}},
        {rules({}), {"else"}},
        {node("filter", "f", {{"when", "true"}}), {"out"}},
        {node("sink", "k", {{"sinks", {"push"}}}), {"out"}},
        {node("pass", "p"), {"out"}},
    };
    // front() needs a non-empty list, and each row expects at least one port.
    for (const auto& [spec, ports] : cases) EXPECT_EQ(node_output_ports(spec), ports) << ports.front();
}

TEST(SinkNamesError, EmptyListOrTheFirstUnknownNameAsWritten) {
    const std::string expected = " (expected hub/push/nats/mqtt/storage/clickhouse/postgres)";
    struct Case {
        std::vector<std::string> sinks;
        std::optional<std::string> error;
    };
    // Repeated names and several names for one family pass, since the check asks only whether a
    // name selects a family. The scan stops at the first unknown name, so " Kafka " is reported,
    // spaces included, and s3 is not. An empty name is an unknown sink, unlike an empty list.
    const Case cases[] = {
        {{"Push ", "HTTP"}, std::nullopt},
        {{"hub", "hub", "WebSocket", " jetstream", "MQTT", "sqlite", "CH", "timescale"}, std::nullopt},
        {{}, "lists no sinks"},
        {{"kafka"}, "unknown sink 'kafka'" + expected},
        {{"push", " Kafka ", "s3"}, "unknown sink ' Kafka '" + expected},
        {{""}, "unknown sink ''" + expected},
    };
    // The guard in the label is needed for the row without sinks, where front() on an empty vector
    // would be undefined.
    for (const auto& c : cases)
        EXPECT_EQ(sink_names_error(nodes::SinkNodeSpec{"k", c.sinks, std::nullopt}), c.error)
            << (c.sinks.empty() ? "<none>" : c.sinks.front());
}

}  // namespace
}  // namespace kelm::pipeline::compile
