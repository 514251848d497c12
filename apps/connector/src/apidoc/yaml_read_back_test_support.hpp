// Reads a YAML text back into JSON the way a schema-blind reader would: a
// quoted scalar is a string, a plain one is typed by its own text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace kelm::apidoc::testing {

inline nlohmann::json yaml_read_back(const YAML::Node& node) {
    using nlohmann::json;
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            json out = json::object();
            for (const auto& member : node) out[member.first.as<std::string>()] = yaml_read_back(member.second);
            return out;
        }
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : node) out.push_back(yaml_read_back(item));
            return out;
        }
        case YAML::NodeType::Null:
            return nullptr;
        default:
            break;
    }
    const std::string text = node.Scalar();
    if (node.Tag() == "!") return text;
    if (text == "true") return true;
    if (text == "false") return false;
    if (text == "null" || text == "~") return nullptr;
    return json::parse(text);
}

inline nlohmann::json yaml_read_back(const std::string& text) { return yaml_read_back(YAML::Load(text)); }

}  // namespace kelm::apidoc::testing
