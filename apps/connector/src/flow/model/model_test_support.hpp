// Flow nodes for tests of what reads them: an id, a kind and settings given
// as one JSON object.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline::model::test_support {

inline FlowNode flow_node(std::string id, std::string type, const nlohmann::json& settings = nlohmann::json::object()) {
    FlowNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    for (const auto& [key, value] : settings.items()) n.extra[key] = value;
    return n;
}

}  // namespace kelm::pipeline::model::test_support
