// Which mock service a node in mock mode asks for by name.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline::model {

// The node's `mock_service` when it is a JSON string; otherwise none.
std::optional<std::string> node_mock_service(const JsonMembers& settings);
// The same for settings held as a JSON object (a node's `sftp` block).
std::optional<std::string> node_mock_service(const nlohmann::json& settings);

}  // namespace kelm::pipeline::model
