// The YAML form of an interface document: members in the JSON value's order,
// every string double-quoted so that no YAML 1.1 or 1.2 reader takes "1.0",
// "yes", "on" or "null" for another type.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::apidoc {

// Fails with the writer's text when it cannot write the value.
Result<std::string> to_yaml_text(const nlohmann::json& value);

}  // namespace kelm::apidoc
