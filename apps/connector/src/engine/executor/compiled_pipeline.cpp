#include "engine/executor/compiled_pipeline.hpp"

#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelm::pipeline::executor {

std::optional<std::string> CompiledPipeline::join_reached_in_part(std::string_view id) const {
    if (!has_join || slot(id) == nullptr) return std::nullopt;
    const auto forks = [](const NodeSlot& node) {
        if (node.node && node.node->kind() == "map") return true;
        std::size_t targets = 0;
        for (const auto& port : node.edges) targets += port.targets.size();
        return targets > 1;
    };
    const auto is_join = [](const NodeSlot& node) { return node.node && node.node->kind() == "join"; };
    // Forward, with the forks opened since the start: a join that closes one
    // of them merges what the record itself fans out to; one reached with
    // none open would close a fork opened before the start, whose other
    // branches the record does not carry.
    std::optional<std::string> closes_earlier;
    std::set<std::pair<std::string_view, std::size_t>> seen{{id, 0}};
    std::deque<std::pair<std::string_view, std::size_t>> next{{id, 0}};
    while (!next.empty() && !closes_earlier) {
        const auto [at, open] = next.front();
        next.pop_front();
        const auto* node = slot(at);
        if (node == nullptr) continue;
        std::size_t after = open;
        if (is_join(*node)) {
            if (open == 0) {
                closes_earlier = std::string(at);
                break;
            }
            --after;
        }
        if (forks(*node)) ++after;
        for (const auto& port : node->edges)
            for (const auto& to : port.targets)
                if (seen.emplace(to, after).second) next.emplace_back(to, after);
    }
    if (!closes_earlier) return std::nullopt;
    // Such a join merges alone only where a fork lies before the start.
    std::unordered_map<std::string_view, std::vector<std::string_view>> into;
    for (const auto& [from, node] : nodes)
        for (const auto& port : node.edges)
            for (const auto& to : port.targets) into[to].push_back(from);
    std::unordered_set<std::string_view> before;
    std::deque<std::string_view> back{id};
    while (!back.empty()) {
        const auto at = back.front();
        back.pop_front();
        const auto it = into.find(at);
        if (it == into.end()) continue;
        for (const auto from : it->second) {
            if (!before.insert(from).second) continue;
            if (const auto* node = slot(from); node != nullptr && forks(*node)) return closes_earlier;
            back.push_back(from);
        }
    }
    return std::nullopt;
}

}  // namespace kelm::pipeline::executor
