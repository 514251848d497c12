/*
 * Compares two flow documents by indexing them on ids and walking each against the other's index.
 * Nodes are matched by id and then by content, edges by the keys of edge_key_set, tabs by id
 * alone. The indexes hold views and pointers into the two documents, so neither may change during
 * a call; the result holds copies. Node and edge lists pass through the cap, tabs do not.
 */
#include "api/mcp/drafts/draft_diff.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/routes/flow_summary.hpp"
#include "core/json_value.hpp"

namespace kelm::api::mcp::drafts {
namespace {

using pipeline::model::FlowDoc;
using pipeline::model::FlowNode;

// The size check comes first because the walk steps both field lists together and tests only the
// left one for its end. Fields pair up by position, so names are compared as well as values.
bool same_node(const FlowNode& a, const FlowNode& b) {
    if (a.type != b.type || a.extra.size() != b.extra.size()) return false;
    for (auto left = a.extra.begin(), right = b.extra.begin(); left != a.extra.end(); ++left, ++right)
        if (left->first != right->first || !core::json_equal(left->second, right->second)) return false;
    return true;
}

// Sets iterate in byte order already.
std::vector<std::string> missing_from(const std::set<std::string>& keys, const std::set<std::string>& other) {
    std::vector<std::string> out;
    std::ranges::set_difference(keys, other, std::back_inserter(out));
    return out;
}

}  // namespace

nlohmann::json capped_id_list(const std::vector<std::string>& ids) {
    // The limit is inclusive: 50 ids stay a plain array, 51 become a count of 51 with the first
    // 50.
    if (ids.size() <= kListedIds) return ids;
    return nlohmann::json{{"count", ids.size()},
                          {"first", std::vector<std::string>(ids.begin(), ids.begin() + kListedIds)}};
}

nlohmann::json draft_diff_summary(const FlowDoc& base, const FlowDoc& draft) {
    std::unordered_map<std::string_view, const FlowNode*> base_nodes;
    for (const FlowNode& node : base.nodes) base_nodes[node.id] = &node;  // a later twin wins

    std::vector<std::string> added;
    std::vector<std::string> modified;
    std::unordered_set<std::string_view> draft_ids;
    for (const FlowNode& node : draft.nodes) {
        // Recorded for every draft node, changed or not, as the removal pass below needs the full
        // set.
        draft_ids.insert(node.id);
        auto found = base_nodes.find(node.id);
        if (found == base_nodes.end())
            added.push_back(node.id);
        else if (!same_node(*found->second, node))
            modified.push_back(node.id);
    }
    std::vector<std::string> removed;
    for (const FlowNode& node : base.nodes)
        if (!draft_ids.contains(node.id)) removed.push_back(node.id);

    const auto base_edges = routes::edge_key_set(base);
    const auto draft_edges = routes::edge_key_set(draft);

    // Looked up in a set: a draft starts as the live flow's copy, and a scan
    // of every live tab for each of its tabs made each edit's reply cost the
    // square of the tabs.
    std::unordered_set<std::string_view> base_tabs;
    base_tabs.reserve(base.flows.size());
    for (const auto& tab : base.flows) base_tabs.insert(tab.id);
    // Starts as an array so that no new tabs gives [] and not null.
    nlohmann::json tabs = nlohmann::json::array();
    for (const auto& tab : draft.flows)
        if (!base_tabs.contains(tab.id)) tabs.push_back(tab.id);
    return nlohmann::json{{"nodes_added", capped_id_list(added)},
                          {"nodes_modified", capped_id_list(modified)},
                          {"nodes_removed", capped_id_list(removed)},
                          {"edges_added", capped_id_list(missing_from(draft_edges, base_edges))},
                          {"edges_removed", capped_id_list(missing_from(base_edges, draft_edges))},
                          {"tabs_added", std::move(tabs)}};
}

}  // namespace kelm::api::mcp::drafts
