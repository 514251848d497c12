/*
 * Answers two questions from a node's settings alone, without state: which ports its wires may
 * leave by, and whether a sink's names are known. A bad name is returned as text for the caller to
 * report.
 */
#include "engine/compile/node_ports.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::compile {

std::vector<std::string> node_output_ports(const nodes::NodeSpec& spec) {
    const auto* branch = std::get_if<nodes::BranchNodeSpec>(&spec);
    if (branch == nullptr) return {"out"};
    std::vector<std::string> ports;
    ports.reserve(branch->branches.size() + 1);
    for (const auto& rule : branch->branches) ports.push_back(rule.port);
    // The comparison is case-sensitive: a rule port "Else" does not count, so the ports become
    // Else, else.
    if (std::find(ports.begin(), ports.end(), "else") == ports.end()) ports.emplace_back("else");
    return ports;
}

std::optional<std::string> sink_names_error(const nodes::SinkNodeSpec& spec) {
    if (spec.sinks.empty()) return "lists no sinks";
    for (const auto& name : spec.sinks)
        if (!sinks::sink_kind_of(name))
            return fmt::format("unknown sink '{}' (expected hub/push/nats/mqtt/storage/clickhouse/postgres)", name);
    return std::nullopt;
}

}  // namespace kelm::pipeline::compile
