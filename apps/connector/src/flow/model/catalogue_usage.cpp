/*
 * Finds where a flow document refers to catalogue entries: event types, schemas and lookup tables,
 * each mapped to the nodes that name it. One pass over the nodes collects the active candidates
 * and the active sources, a second over the edges builds a reversed graph, and a walk up that
 * graph from each candidate finds the source that feeds it. The lookup structures hold views into
 * the document, which must stay unchanged meanwhile; the result owns its strings.
 * `node_usage_json` turns one entry into JSON.
 */
#include "flow/model/catalogue_usage.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/text.hpp"
#include "flow/model/flow_nodes.hpp"

namespace kelm::pipeline::model {

namespace {

// Null when the setting is absent or not a string. The pointer leads into the node's own JSON, so
// it is good only as long as the node is.
const std::string* string_setting(const FlowNode& node, std::string_view key) {
    auto it = node.extra.find(std::string(key));
    if (it == node.extra.end() || !it->second.is_string()) return nullptr;
    return &it->second.get_ref<const std::string&>();
}

std::string flow_name_of(const FlowDoc& doc, std::string_view flow) {
    for (const auto& meta : doc.flows) {
        if (meta.id == flow) return meta.name.empty() ? meta.id : meta.name;
    }
    return std::string(flow);
}

}  // namespace

CatalogueUsage flow_catalogue_usage(const FlowDoc& doc) {
    std::set<std::string, std::less<>> disabled;
    for (const auto& meta : doc.flows) {
        if (meta.disabled.value_or(false)) disabled.insert(meta.id);
    }
    const std::string_view default_flow = doc.flows.empty() ? std::string_view("main") : doc.flows.front().id;

    CatalogueUsage usage;
    std::vector<const FlowNode*> candidates;
    std::set<std::string_view> active;
    // Holds inactive nodes too; if an id occurs twice, the first position stays.
    std::unordered_map<std::string_view, std::size_t> position;
    std::unordered_map<std::string_view, std::string_view> sources;
    for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
        const auto& node = doc.nodes[i];
        position.emplace(node.id, i);
        if (!is_active(node, disabled, default_flow)) continue;
        active.insert(node.id);
        if (node.type == "event" || node.type == "validate" || node.type == "lookup") candidates.push_back(&node);
        if (node.type == "source") {
            // A source without a string `match` is left out and is walked through like any other
            // node.
            if (const auto* match = string_setting(node, "match")) sources.emplace(node.id, *match);
        }
    }
    if (candidates.empty()) return usage;

    std::unordered_map<std::string_view, std::vector<std::string_view>> upstream;
    for (const auto& edge : doc.edges) {
        // Both ends must be active, so an inactive node cuts the path: with a -> b -> c and b
        // disabled, c has no upstream.
        if (active.contains(edge.from) && active.contains(edge.to)) upstream[edge.to].push_back(edge.from);
    }

    for (const FlowNode* node : candidates) {
        // Breadth-first against the wires; the first source in document
        // order wins, whichever path reaches it first.
        std::deque<std::string_view> queue{node->id};
        // Queues each node once, so a cycle in the wires ends the walk instead of repeating it.
        std::set<std::string_view> seen{node->id};
        std::vector<std::string_view> found;
        while (!queue.empty()) {
            const auto at = queue.front();
            queue.pop_front();
            if (sources.contains(at)) found.push_back(at);
            auto up = upstream.find(at);
            if (up == upstream.end()) continue;
            for (const auto from : up->second) {
                if (seen.insert(from).second) queue.push_back(from);
            }
        }
        // With sources at positions 5 and 2, the one at 2 comes first even if 5 is a single wire
        // away.
        std::ranges::stable_sort(found, {}, [&](std::string_view id) { return position.at(id); });

        std::string_view key;
        UsageMap* map = nullptr;
        if (node->type == "event") {
            key = "event_type";
            map = &usage.events;
        } else if (node->type == "validate") {
            key = "schema";
            map = &usage.validations;
        } else {
            key = "table";
            map = &usage.lookups;
        }
        const auto* reference = string_setting(*node, key);
        if (reference == nullptr) continue;

        NodeUsage entry;
        entry.flow = std::string(node_flow(*node, default_flow));
        entry.flow_name = flow_name_of(doc, entry.flow);
        entry.node = node->id;
        const auto* label = string_setting(*node, "label");
        // A label of nothing but whitespace counts as missing; any other is kept untrimmed.
        entry.label = label != nullptr && !core::trim_unicode(*label).empty() ? *label : node->id;
        entry.kind = node->type;
        if (!found.empty()) entry.source = std::string(sources.at(found.front()));
        (*map)[*reference].push_back(std::move(entry));
    }
    return usage;
}

// Without a source, `source_match` is still present, as null.
nlohmann::json node_usage_json(const NodeUsage& usage) {
    return {
        {"flow_id", usage.flow},
        {"flow_name", usage.flow_name},
        {"node_id", usage.node},
        {"node_kind", usage.kind},
        {"node_label", usage.label},
        {"source_match", usage.source ? nlohmann::json(*usage.source) : nlohmann::json(nullptr)},
    };
}

}  // namespace kelm::pipeline::model
