// What a deploy changed, as the audit log keeps it, and the edge keys it is
// counted by: an edge is "{from}[{from_port}]>{to}", its id left out, so an
// edge redrawn with a new id is the same edge.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::api::routes {

// At most this many ids are listed per class of changed nodes.
inline constexpr std::size_t kSummaryIds = 20;

std::string edge_key(std::string_view from, std::string_view from_port, std::string_view to);

// The keys of a document's edges; edges with the same three values are one.
std::set<std::string> edge_key_set(const pipeline::model::FlowDoc& doc);

// {count, ids}: the ids sorted in byte order, the first 20 of them.
nlohmann::json summarize_ids(std::vector<std::string> ids);

// {from_version, to_version, nodes_added, nodes_modified, nodes_removed,
// edges_added, edges_removed, nodes_total}. A node is modified when its type
// or any other member differs, a move included.
nlohmann::json deploy_summary(const pipeline::model::FlowDoc& before, std::uint64_t from_version,
                              const pipeline::model::FlowDoc& after, std::uint64_t to_version);

// (edge key, edge object) for every object of a JSON document's `edges`, in
// order. The key is a non-empty string `id`, else the edge key, a missing
// `from`/`to` counting as "" and a missing `from_port` as "out".
std::vector<std::pair<std::string, nlohmann::json>> json_edge_entries(const nlohmann::json& doc);

}  // namespace kelm::api::routes
