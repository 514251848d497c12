/*
 * Puts the nodes and edges of a flow document into one fixed order. Each step rests on the one
 * before: flows give positions, nodes take the position of their flow, and edges take that of
 * their `from` node. The work is done on a copy, so the caller's document stays unchanged.
 */
#include "release/layout/layout_split.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::release::layout {

std::size_t node_flow_index(const std::map<std::string, std::size_t, std::less<>>& positions,
                            const std::string& default_flow, const FlowNode& node) {
    const std::string* flow = &default_flow;
    if (auto it = node.extra.find("flow"); it != node.extra.end() && it->second.is_string())
        flow = it->second.get_ptr<const std::string*>();
    auto at = positions.find(*flow);
    return at == positions.end() ? kUnknownFlow : at->second;
}

FlowDoc split_by_flow(const FlowDoc& doc) {
    FlowDoc out = doc;
    out.normalize();
    std::map<std::string, std::size_t, std::less<>> positions;
    // emplace keeps the first entry, so a repeated flow id counts at its earliest position.
    for (std::size_t i = 0; i < out.flows.size(); ++i) positions.emplace(out.flows[i].id, i);
    const std::string default_flow = out.flows.empty() ? std::string() : out.flows.front().id;

    std::map<std::string, std::size_t, std::less<>> node_position;
    for (const auto& node : out.nodes) node_position.emplace(node.id, node_flow_index(positions, default_flow, node));
    std::ranges::stable_sort(out.nodes, [&](const FlowNode& a, const FlowNode& b) {
        return std::forward_as_tuple(node_position.at(a.id), a.id) < std::forward_as_tuple(node_position.at(b.id), b.id);
    });

    // An edge that starts at a missing node gets kUnknownFlow and sorts after the edges of known
    // flows.
    auto from_position = [&](const std::string& from) {
        auto it = node_position.find(from);
        return it == node_position.end() ? kUnknownFlow : it->second;
    };
    // Indices are sorted instead of edges, so `flow_of` still matches the edges' original places
    // during the sort.
    std::vector<std::size_t> order(out.edges.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::size_t> flow_of(out.edges.size());
    for (std::size_t i = 0; i < out.edges.size(); ++i) flow_of[i] = from_position(out.edges[i].from);
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        const auto& x = out.edges[a];
        const auto& y = out.edges[b];
        // The index breaks the last tie, so edges equal in all the other keys keep their input
        // order although the sort is not stable.
        return std::tie(flow_of[a], x.id, x.from, x.from_port, x.to, a) <
               std::tie(flow_of[b], y.id, y.from, y.from_port, y.to, b);
    });
    std::vector<pipeline::model::FlowEdge> edges;
    edges.reserve(order.size());
    for (std::size_t i : order) edges.push_back(std::move(out.edges[i]));
    out.edges = std::move(edges);
    return out;
}

}  // namespace kelm::release::layout
