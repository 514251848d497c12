// Small readers the published document's tests share.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::apidoc::testing {

// The member names of an object, in the document's order.
inline std::vector<std::string> member_names(const nlohmann::json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// The `name` of every parameter of a list, in order.
inline std::vector<std::string> parameter_names(const nlohmann::json& parameters) {
    std::vector<std::string> out;
    for (const auto& p : parameters) out.push_back(p["name"]);
    return out;
}

}  // namespace kelm::apidoc::testing
