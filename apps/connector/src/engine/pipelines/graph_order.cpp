// Topological order, depth and step count of pipeline graphs.
#include "engine/pipelines/graph_order.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

namespace kelm::pipeline {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The check runs before the addition, because an unsigned sum that wrapped would look like a small
// valid number. With a = kMax - 1 and b = 2, a is above kMax - 2, so the result is kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The zero case also keeps the division below from dividing by zero.
    if (a == 0 || b == 0) return 0;
    // Integer division rounds down, so a > kMax / b holds exactly when a * b would not fit.
    return a > kMax / b ? kMax : a * b;
}

// Outgoing edges per source id, in edge order.
std::map<std::string_view, std::vector<const Edge*>> outgoing(const PipelineInput& input) {
    // Keys are views and values are pointers into the input's edges, so the map must not outlive
    // them.
    std::map<std::string_view, std::vector<const Edge*>> out;
    for (const auto& e : input.edges) out[e.from].push_back(&e);
    return out;
}

}  // namespace

std::optional<std::uint64_t> map_node_max(const NodeSpec& node) {
    const auto* map = std::get_if<nodes::MapNodeSpec>(&node);
    if (!map) return std::nullopt;
    return map->max;
}

std::expected<std::vector<std::string>, model::PipelineGraphError> topological_order(const PipelineInput& input) {
    std::map<std::string, std::size_t, std::less<>> incoming;
    std::vector<std::string> ids;
    ids.reserve(input.nodes.size());
    for (const auto& n : input.nodes) {
        ids.push_back(node_spec_id(n));
        incoming.try_emplace(ids.back(), 0);
    }
    for (const auto& e : input.edges) {
        // Edges to an unlisted target are ignored here. An edge from an unlisted source does
        // count, and since no such source is ever taken from the queue, its target stays out of
        // the order.
        if (auto it = incoming.find(e.to); it != incoming.end()) ++it->second;
    }
    const auto out = outgoing(input);
    std::deque<std::string> queue;
    for (const auto& id : ids) {
        if (incoming[id] == 0) queue.push_back(id);
    }
    std::vector<std::string> order;
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        if (auto it = out.find(id); it != out.end()) {
            for (const Edge* e : it->second) {
                auto target = incoming.find(e->to);
                // The counter is unsigned, so going below zero would wrap it to a huge value.
                if (target == incoming.end() || target->second == 0) continue;
                // A target is queued at the moment its last incoming edge is passed. With edges a
                // -> c and b -> c its counter goes 2, 1, 0, and c joins the queue once.
                if (--target->second == 0) queue.push_back(target->first);
            }
        }
        // The id is moved only now, since the lookup of its outgoing edges above still needs it.
        order.push_back(std::move(id));
    }
    // Nodes on a cycle wait for each other. For a -> b -> a both counters start at 1, the queue
    // starts empty, and 0 of 2 nodes are ordered.
    if (order.size() < input.nodes.size()) return std::unexpected(model::PipelineGraphError::cycle());
    return order;
}

std::uint64_t pipeline_depth(const PipelineInput& input) {
    auto order = topological_order(input);
    std::map<std::string, std::uint64_t, std::less<>> length;
    if (order) {
        const auto out = outgoing(input);
        for (const auto& id : *order) {
            // In topological order every edge into this node has already been applied, so its
            // length is final when it is passed on.
            const auto here = length[id];
            if (auto it = out.find(id); it != out.end()) {
                for (const Edge* e : it->second) {
                    auto& there = length[e->to];
                    there = std::max(there, saturating_add(here, 1));
                }
            }
        }
    }
    auto it = length.find(input.entry);
    // Lengths count edges, and adding 1 turns them into nodes. After a failed ordering the map is
    // empty, so the result is 1.
    return saturating_add(it == length.end() ? 0 : it->second, 1);
}

std::uint64_t pipeline_steps(const PipelineInput& input, const std::vector<std::string>& order) {
    std::map<std::string_view, const NodeSpec*> by_id;
    std::vector<std::string> ids;
    ids.reserve(input.nodes.size());
    for (const auto& n : input.nodes) ids.push_back(node_spec_id(n));
    // The keys are views into `ids`, so this runs once the list is complete and must not be
    // followed by changes to it. For a repeated id the first node is kept.
    for (std::size_t i = 0; i < ids.size(); ++i) by_id.try_emplace(ids[i], &input.nodes[i]);

    std::map<std::string, std::uint64_t, std::less<>> count;
    for (const auto& id : ids) count[id] = 0;
    count[std::string(input.entry)] = 1;

    const auto out = outgoing(input);
    for (const auto& id : order) {
        const std::uint64_t w = count[id];
        std::uint64_t k = 1;
        if (auto node = by_id.find(id); node != by_id.end()) {
            if (auto max = map_node_max(*node->second)) k = std::max<std::uint64_t>(*max, 1);
        }
        if (auto it = out.find(id); it != out.end()) {
            for (const Edge* e : it->second) {
                auto& c = count[e->to];
                // Counts from several edges add up. An entry with `max` 3 and two edges to b gives
                // b a count of 6, for a total of 7.
                c = saturating_add(c, saturating_mul(w, k));
            }
        }
    }
    std::uint64_t total = 0;
    for (const auto& id : order) total = saturating_add(total, count[id]);
    return total;
}

}  // namespace kelm::pipeline
