#include "flow/model/node_order.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {
namespace {

// The node's `flow` member when it is a string, else `default_flow`.
std::string_view flow_of(std::string_view default_flow, const JsonMembers& fields) {
    if (auto it = fields.find("flow"); it != fields.end() && it->second.is_string())
        return it->second.get_ref<const std::string&>();
    return default_flow;
}

}  // namespace

FlowPositions flow_positions(const std::vector<FlowMeta>& flows) {
    FlowPositions out;
    for (std::size_t i = 0; i < flows.size(); ++i) out.emplace(flows[i].id, i);  // emplace keeps the first
    return out;
}

std::size_t node_flow_id(const FlowPositions& positions, std::string_view default_flow, const JsonMembers& fields) {
    auto found = positions.find(flow_of(default_flow, fields));
    return found == positions.end() ? std::numeric_limits<std::size_t>::max() : found->second;
}

bool node_in_flows(const FlowIdSet& flows, const FlowDoc& doc, const JsonMembers& fields) {
    if (flows.empty()) return false;
    const std::string_view first_flow = doc.flows.empty() ? std::string_view{} : std::string_view(doc.flows.front().id);
    return flows.contains(flow_of(first_flow, fields));
}

void sort_nodes(std::vector<FlowNode>& nodes, const FlowPositions& positions, std::string_view default_flow) {
    // Keys computed once; the sort moves indices, then the nodes follow.
    std::vector<std::pair<std::size_t, std::size_t>> keyed;
    keyed.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        keyed.emplace_back(node_flow_id(positions, default_flow, nodes[i].extra), i);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        // std::string compares as unsigned bytes, the shorter first on a common prefix.
        return nodes[a.second].id < nodes[b.second].id;
    });
    std::vector<FlowNode> sorted;
    sorted.reserve(nodes.size());
    for (const auto& k : keyed) sorted.push_back(std::move(nodes[k.second]));
    nodes = std::move(sorted);
}

}  // namespace kelm::pipeline::model
