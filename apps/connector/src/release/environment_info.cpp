#include "release/environment_info.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace kelm::release {
namespace {

std::string_view colour_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kByName = {{
        {"qa", "#2563eb"},
        {"test", "#2563eb"},
        {"prod", "#dc2626"},
        {"live", "#dc2626"},
        {"production", "#dc2626"},
        {"uat", "#d97706"},
        {"stage", "#d97706"},
        {"staging", "#d97706"},
        {"preprod", "#d97706"},
        {"pre-prod", "#d97706"},
        {"dev", "#059669"},
        {"local", "#059669"},
        {"development", "#059669"},
    }};
    const std::string lower = core::ascii_lower(name);
    for (const auto& [word, colour] : kByName)
        if (word == lower) return colour;
    return "#64748b";
}

}  // namespace

nlohmann::json environment_info(const std::optional<EnvironmentConfig>& environment) {
    if (!environment)
        return nlohmann::json{{"color", nullptr}, {"configured", false}, {"name", ""}, {"protected", false}};
    const bool has_colour = environment->color && !core::trim_unicode(*environment->color).empty();
    return nlohmann::json{{"color", has_colour ? std::string(core::trim_unicode(*environment->color))
                                               : std::string(colour_for(environment->name))},
                          {"configured", true},
                          {"name", environment->name},
                          {"protected", environment->protected_}};
}

}  // namespace kelm::release
