/*
 * Looks up the name in either form of settings and returns it as a copy; an empty string is still
 * a name, not an absent one.
 */
#include "flow/model/node_mock_service.hpp"

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {

std::optional<std::string> node_mock_service(const JsonMembers& settings) {
    const auto it = settings.find("mock_service");
    if (it == settings.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

std::optional<std::string> node_mock_service(const nlohmann::json& settings) {
    // Here the settings can be any JSON value, so an array or a number gives none.
    if (!settings.is_object()) return std::nullopt;
    const auto it = settings.find("mock_service");
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace kelm::pipeline::model
