// The short view of a flow document for agents: each node's id, type and
// bindings, each edge as one line, the tabs as they are; scripts, positions
// and other settings left out.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::api::mcp::drafts {

// {edges: ["a > b", "a[port] > b"], flows, nodes}.
nlohmann::json describe_flow(const pipeline::model::FlowDoc& doc);

// The tab ids joined by ", ".
std::string tab_ids_text(const std::vector<pipeline::model::FlowMeta>& tabs);

}  // namespace kelm::api::mcp::drafts
