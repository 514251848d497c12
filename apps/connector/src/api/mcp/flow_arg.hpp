// Reading the `flow` argument of the flow tools: a document given as a JSON
// object or as a text holding its JSON.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::api::mcp {

// The document, or the tool error to return as it is.
std::expected<pipeline::model::FlowDoc, nlohmann::json> parse_flow_arg(const nlohmann::json& value);

}  // namespace kelm::api::mcp
