// What the compile reads of a node setting before anything is built: the
// output ports its wires may leave by, and whether a sink's names select
// sink families.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nodes/node_spec.hpp"

namespace kelm::pipeline::compile {

// A branch: each rule's `port` in rule order, then "else" unless a rule's
// port is exactly "else". Every other kind: "out". The port "error" every
// node has is not listed.
std::vector<std::string> node_output_ports(const nodes::NodeSpec& spec);

// None when every name selects a sink family; otherwise the reason: "lists
// no sinks", or "unknown sink '{name as written}' (expected
// hub/push/nats/mqtt/storage/clickhouse/postgres)" for the first such name.
std::optional<std::string> sink_names_error(const nodes::SinkNodeSpec& spec);

}  // namespace kelm::pipeline::compile
