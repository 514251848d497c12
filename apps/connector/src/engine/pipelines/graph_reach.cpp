// Walks over pipeline edges, forwards and backwards.
#include "engine/pipelines/graph_reach.hpp"

#include <deque>
#include <map>

namespace kelm::pipeline {

namespace {

// Breadth-first walk from `start` along `next` (id to neighbour ids).
std::set<std::string, std::less<>> walk(const std::multimap<std::string_view, std::string_view>& next,
                                        std::vector<std::string> start) {
    // The start ids go into the result without a check against any node list, so an unknown id
    // comes back as itself.
    std::set<std::string, std::less<>> seen(start.begin(), start.end());
    std::deque<std::string> queue(start.begin(), start.end());
    while (!queue.empty()) {
        const std::string id = std::move(queue.front());
        queue.pop_front();
        auto [lo, hi] = next.equal_range(id);
        for (auto it = lo; it != hi; ++it) {
            // An id is queued only when it is new to the set. That is what ends the walk on a
            // loop: for a -> b -> a, the second a is already present.
            if (seen.emplace(it->second).second) queue.emplace_back(it->second);
        }
    }
    return seen;
}

}  // namespace

std::set<std::string, std::less<>> reachable_from_entry(const PipelineInput& input) {
    // The views point into the input's edges and serve only this call, while the returned set owns
    // its strings.
    std::multimap<std::string_view, std::string_view> next;
    for (const auto& e : input.edges) next.emplace(e.from, e.to);
    return walk(next, {std::string(input.entry)});
}

std::set<std::string, std::less<>> can_reach_any(std::span<const Edge> edges, std::span<const std::string> targets) {
    std::multimap<std::string_view, std::string_view> previous;
    // Storing each edge under its target turns the same forward walk into a backward one.
    for (const auto& e : edges) previous.emplace(e.to, e.from);
    return walk(previous, {targets.begin(), targets.end()});
}

std::set<std::pair<std::string, std::string>> edge_port_pairs(std::span<const Edge> edges) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& e : edges) out.emplace(e.from, e.from_port);
    return out;
}

}  // namespace kelm::pipeline
