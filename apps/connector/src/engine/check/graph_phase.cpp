// Phase 7: the flow as a graph of its active nodes and wires (link edges
// included): joins with nothing to join, loops, what each source reaches
// (compensation steps counted) and what no source reaches. Every walk is
// linear in the wires, so large flows stay cheap to check.
#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include "core/machine_record_weight.hpp"
#include "engine/check/validator.hpp"

namespace kelm::pipeline::check {

namespace {

struct GraphMaps {
    ById<std::vector<std::string_view>> successors;
    ById<std::size_t> in_degree;
    ById<std::size_t> fan_out;  // by node id, NUL, port
    IdHashSet forks;            // maps, and nodes with a port wired to several nodes
};

GraphMaps graph_maps(const ValidatorState& s) {
    GraphMaps g;
    for (const auto& [id, node] : s.active_nodes) {
        g.in_degree.emplace(id, 0);
        if (node->type == "map") g.forks.insert(id);
    }
    for (const auto& edge : s.active_edges) {
        if (++g.fan_out[edge.from + '\0' + edge.from_port] > 1) g.forks.insert(edge.from);
        g.successors[edge.from].push_back(edge.to);
        ++g.in_degree.find(edge.to)->second;
    }
    return g;
}

// Walks the wires breadth first from the queued nodes, adding to `seen`
// every node met that it does not hold yet; `found` receives each one.
template <class Seen, class OnFound>
void walk_from(const GraphMaps& g, std::deque<std::string_view> queue, Seen& seen, OnFound&& found) {
    while (!queue.empty()) {
        auto id = queue.front();
        queue.pop_front();
        auto next = g.successors.find(id);
        if (next == g.successors.end()) continue;
        for (auto to : next->second)
            if (seen.emplace(to).second) {
                found(to);
                queue.push_back(to);
            }
    }
}

// A join needs a fork somewhere upstream: some path of at least one wire from
// a fork to it. Marking everything downstream of the forks once answers it
// for every join together.
void warn_joins_without_fork(ValidatorState& s, const GraphMaps& g) {
    IdHashSet after_fork;
    walk_from(g, std::deque<std::string_view>(g.forks.begin(), g.forks.end()), after_fork, [](std::string_view) {});
    std::vector<std::string_view> lonely;
    for (const auto& [id, node] : s.active_nodes)
        if (node->type == "join" && !after_fork.contains(id)) lonely.push_back(id);
    std::sort(lonely.begin(), lonely.end());
    for (auto id : lonely)
        s.warning(FlowWarning::on_node(std::string(id),
                                       "nothing forks upstream of this join (a `map`, or one port wired to "
                                       "several nodes): it has no branches to wait for and passes its single "
                                       "frame through"));
}

void reject_loops(ValidatorState& s, const GraphMaps& g) {
    auto degree = g.in_degree;
    std::deque<std::string_view> queue;
    for (const auto& [id, d] : degree)
        if (d == 0) queue.push_back(id);
    std::size_t taken = 0;
    while (!queue.empty()) {
        auto id = queue.front();
        queue.pop_front();
        ++taken;
        auto next = g.successors.find(id);
        if (next == g.successors.end()) continue;
        for (auto to : next->second)
            if (--degree.find(to)->second == 0) queue.push_back(to);
    }
    if (taken == s.active_nodes.size()) return;
    for (const auto& node : s.doc.nodes) {
        if (s.active(node.id) != &node || degree.find(node.id)->second == 0) continue;
        s.node_issue(node.id, node.type == "link_in" || node.type == "link_out"
                                  ? "the flow contains a cycle through this node: links count as wires, so a link "
                                    "back to an upstream `link_in` loops the record"
                                  : "the flow contains a cycle through this node");
    }
}

// Every source's route is checked and compiled on its own, so a node counts
// once for each source that reaches it, and so do its wires and a copy of its
// settings: past any of these in all, the walks stop (many sources sharing
// one long chain, a branch of many ports or one large script would cost
// their product).
constexpr std::size_t kMaxRouteNodes = 100'000;
constexpr std::size_t kMaxRouteWires = 100'000;
constexpr std::size_t kMaxRouteSettingsBytes = std::size_t{64} << 20;

std::size_t settings_weight(const model::FlowNode& node) {
    std::size_t bytes = 0;
    for (const auto& [key, value] : node.extra) bytes += key.size() + core::json_value_weight(value);
    return bytes;
}

// The refusal once the routes together pass a bound, else none.
std::optional<std::string> routes_past_bound(std::size_t nodes, std::size_t wires, std::size_t settings_bytes) {
    constexpr std::string_view advice = "split the flow, or let fewer sources share its nodes";
    if (nodes > kMaxRouteNodes)
        return fmt::format(
            "the sources reach more than {} nodes in all, counting a node once for each source that reaches it: {}",
            kMaxRouteNodes, advice);
    if (wires > kMaxRouteWires)
        return fmt::format(
            "the sources reach more than {} wires in all, counting a wire once for each source that reaches it: {}",
            kMaxRouteWires, advice);
    if (settings_bytes > kMaxRouteSettingsBytes)
        return fmt::format(
            "the nodes the sources reach weigh more than {} MiB of settings in all, counting a node once for each "
            "source that reaches it: {}",
            kMaxRouteSettingsBytes >> 20, advice);
    return std::nullopt;
}

// False when a bound stopped the walks: what is unreached is not known.
bool reach_routes(ValidatorState& s, const GraphMaps& g, IdSet& all_reached) {
    std::size_t nodes = 0;
    std::size_t wires = 0;
    std::size_t settings_bytes = 0;
    ById<std::size_t> weights;
    for (const auto& [id, node] : s.active_nodes) weights.emplace(id, settings_weight(*node));
    bool stopped = false;
    for (const auto& route : s.source_routes) {
        RouteReach reach;
        reach.reached.insert(route.node->id);
        // The routes after the bound keep only their source.
        if (stopped) {
            s.reaches.push_back(std::move(reach));
            continue;
        }
        walk_from(g, {route.node->id}, reach.reached, [](std::string_view) {});
        IdSet roots;
        for (const auto& id : reach.reached) {
            auto flags = s.run_flags.find(id);
            if (flags != s.run_flags.end() && flags->second.compensate) roots.insert(*flags->second.compensate);
        }
        if (!roots.empty()) {
            IdSet seen = roots;
            std::deque<std::string_view> queue(roots.begin(), roots.end());
            auto adopt = [&](std::string_view id) {
                if (s.is_active(id) && reach.reached.emplace(id).second) reach.compensation_only.emplace(id);
            };
            for (const auto& root : roots) adopt(root);
            walk_from(g, std::move(queue), seen, adopt);
        }
        all_reached.insert(reach.reached.begin(), reach.reached.end());
        nodes += reach.reached.size();
        for (const auto& id : reach.reached) {
            if (auto out = g.successors.find(id); out != g.successors.end()) wires += out->second.size();
            if (auto weight = weights.find(id); weight != weights.end()) settings_bytes += weight->second;
        }
        if (auto refusal = routes_past_bound(nodes, wires, settings_bytes)) {
            s.issue(FlowIssue::on_flow(std::move(*refusal)));
            stopped = true;
        }
        s.reaches.push_back(std::move(reach));
    }
    return !stopped;
}

void warn_unreached(ValidatorState& s, const IdSet& all_reached) {
    const IdSet subflow_tabs = called_tabs(s);
    for (const auto& node : s.doc.nodes) {
        // A call that no source reaches carries the warning for its copies.
        if (s.active(node.id) != &node || node.type == "source" || is_qualified(node.id)) continue;
        if (all_reached.contains(node.id) || s.out.failed_nodes.contains(node.id)) continue;
        if (subflow_tabs.contains(s.node_flows.at(node.id))) continue;
        s.warning(FlowWarning::on_node(node.id, "not connected to any source: it never runs"));
    }
    if (!s.doc.nodes.empty() && s.source_routes.empty())
        s.warning(FlowWarning::on_flow("the flow has no source node: every record is unrouted and dropped"));
}

}  // namespace

void check_graph(ValidatorState& s) {
    const auto g = graph_maps(s);
    warn_joins_without_fork(s, g);
    reject_loops(s, g);
    IdSet all_reached;
    if (reach_routes(s, g, all_reached)) warn_unreached(s, all_reached);
}

}  // namespace kelm::pipeline::check
