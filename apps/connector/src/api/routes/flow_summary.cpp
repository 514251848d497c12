/*
 * Compares two flow documents and reduces the difference to counts and short id lists.
 * deploy_summary matches nodes by id and edges by the text that edge_key builds, then passes each
 * list of changed ids through summarize_ids. json_edge_entries works on raw JSON instead and
 * builds the same key for an edge that has no usable id. No state is kept between calls.
 */
#include "api/routes/flow_summary.hpp"

#include <algorithm>
#include <map>

#include "core/json_value.hpp"
#include "core/record.hpp"

namespace kelm::api::routes {
namespace {

// The result is a view into `object` or of `otherwise`, so both must outlive its use. A member of
// another type counts as missing.
std::string_view text_member(const nlohmann::json& object, const char* key, std::string_view otherwise) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return otherwise;
    return it->get_ref<const std::string&>();
}

// Called once in each direction: new keys against old count the added edges, old against new the
// removed ones.
std::size_t missing_from(const std::set<std::string>& keys, const std::set<std::string>& other) {
    return static_cast<std::size_t>(
        std::count_if(keys.begin(), keys.end(), [&](const std::string& key) { return !other.contains(key); }));
}

}  // namespace

std::string edge_key(std::string_view from, std::string_view from_port, std::string_view to) {
    std::string key;
    // The 3 is for "[" and "]>", the fixed characters around the port.
    key.reserve(from.size() + from_port.size() + to.size() + 3);
    key.append(from).append("[").append(from_port).append("]>").append(to);
    return key;
}

std::set<std::string> edge_key_set(const pipeline::model::FlowDoc& doc) {
    std::set<std::string> keys;
    for (const auto& edge : doc.edges) keys.insert(edge_key(edge.from, edge.from_port, edge.to));
    return keys;
}

nlohmann::json summarize_ids(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    const std::size_t count = ids.size();
    // The count is taken before this cut, so 25 ids give a count of 25 and a list of 20.
    if (ids.size() > kSummaryIds) ids.resize(kSummaryIds);
    return nlohmann::json{{"count", count}, {"ids", std::move(ids)}};
}

nlohmann::json deploy_summary(const pipeline::model::FlowDoc& before, std::uint64_t from_version,
                              const pipeline::model::FlowDoc& after, std::uint64_t to_version) {
    // The keys are views of the ids inside `before`, which outlives the map. With a repeated id,
    // emplace keeps the first node.
    std::map<std::string_view, const pipeline::model::FlowNode*> old_nodes;
    for (const auto& node : before.nodes) old_nodes.emplace(node.id, &node);
    std::set<std::string_view> new_ids;
    std::vector<std::string> added, modified, removed;
    for (const auto& node : after.nodes) {
        new_ids.insert(node.id);
        auto it = old_nodes.find(node.id);
        if (it == old_nodes.end()) {
            // The JSON forms are built only when the types are equal.
            added.push_back(node.id);
        } else if (it->second->type != node.type ||
                   !core::json_equal(core::to_json_value(*it->second), core::to_json_value(node))) {
            modified.push_back(node.id);
        }
    }
    for (const auto& node : before.nodes)
        if (!new_ids.contains(node.id)) removed.push_back(node.id);
    const auto old_edges = edge_key_set(before);
    const auto new_edges = edge_key_set(after);
    return nlohmann::json{{"from_version", from_version},
                          {"to_version", to_version},
                          {"nodes_added", summarize_ids(std::move(added))},
                          {"nodes_modified", summarize_ids(std::move(modified))},
                          {"nodes_removed", summarize_ids(std::move(removed))},
                          {"edges_added", missing_from(new_edges, old_edges)},
                          {"edges_removed", missing_from(old_edges, new_edges)},
                          {"nodes_total", after.nodes.size()}};
}

std::vector<std::pair<std::string, nlohmann::json>> json_edge_entries(const nlohmann::json& doc) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    if (!doc.is_object()) return out;
    auto edges = doc.find("edges");
    if (edges == doc.end() || !edges->is_array()) return out;
    for (const auto& edge : *edges) {
        if (!edge.is_object()) continue;
        const std::string_view id = text_member(edge, "id", "");
        // An id that is empty or no string falls through to the edge key.
        std::string key = !id.empty() ? std::string(id)
                                      : edge_key(text_member(edge, "from", ""), text_member(edge, "from_port", "out"),
                                                 text_member(edge, "to", ""));
        out.emplace_back(std::move(key), edge);
    }
    return out;
}

}  // namespace kelm::api::routes
