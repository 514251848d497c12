// What a staged draft would change against the live flow: nodes added,
// modified and removed by id, connections added and removed by endpoints
// (their ids left out), tabs added. Only counts and names.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::api::mcp::drafts {

inline constexpr std::size_t kListedIds = 50;

// The texts as an array when there are at most 50, else
// {"count": total, "first": the first 50}.
nlohmann::json capped_id_list(const std::vector<std::string>& ids);

// {edges_added, edges_removed, nodes_added, nodes_modified, nodes_removed,
// tabs_added}. Values compare by kind: 100 and 100.0 differ.
nlohmann::json draft_diff_summary(const pipeline::model::FlowDoc& base, const pipeline::model::FlowDoc& draft);

}  // namespace kelm::api::mcp::drafts
