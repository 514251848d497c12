#include "engine/executor/compiled_pipeline.hpp"

#include <deque>
#include <unordered_set>
#include <vector>

namespace kelm::pipeline::executor {

std::optional<std::string> CompiledPipeline::join_reached_in_part(std::string_view id) const {
    if (!has_join || slot(id) == nullptr) return std::nullopt;
    std::unordered_set<std::string_view> reached{id};
    std::deque<std::string_view> next{id};
    while (!next.empty()) {
        const auto* at = slot(next.front());
        next.pop_front();
        if (at == nullptr) continue;
        for (const auto& port : at->edges)
            for (const auto& to : port.targets)
                if (reached.insert(to).second) next.push_back(to);
    }
    // For each join reached: how many of the wires into it come from a node
    // the record reaches, of how many there are.
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> joins;
    for (const auto& [from, node] : nodes)
        for (const auto& port : node.edges)
            for (const auto& to : port.targets) {
                if (!reached.contains(to)) continue;
                const auto* join = slot(to);
                if (join == nullptr || !join->node || join->node->kind() != "join") continue;
                auto& [from_reached, all] = joins[to];
                ++all;
                if (reached.contains(from) && from != to) ++from_reached;
            }
    for (const auto& [join, wires] : joins)
        if (wires.first < wires.second || join == id) return std::string(join);
    if (joins.empty()) return std::nullopt;
    // A join reached by all its wires still merges alone when the start lies
    // after a fork (branches that meet before the join, a map's children):
    // the record carries none of the fork's other branches.
    std::unordered_map<std::string_view, std::vector<std::string_view>> into;
    for (const auto& [from, node] : nodes)
        for (const auto& port : node.edges)
            for (const auto& to : port.targets) into[to].push_back(from);
    const auto forks = [](const NodeSlot& node) {
        if (node.node && node.node->kind() == "map") return true;
        for (const auto& port : node.edges)
            if (port.targets.size() > 1) return true;
        return false;
    };
    std::unordered_set<std::string_view> before;
    std::deque<std::string_view> back{id};
    while (!back.empty()) {
        const auto at = back.front();
        back.pop_front();
        const auto it = into.find(at);
        if (it == into.end()) continue;
        for (const auto from : it->second) {
            if (!before.insert(from).second) continue;
            if (const auto* node = slot(from); node != nullptr && forks(*node))
                return std::string(joins.begin()->first);
            back.push_back(from);
        }
    }
    return std::nullopt;
}

}  // namespace kelm::pipeline::executor
