#include "release/environment_info.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelm::release {
namespace {

struct NamedColour {
    std::string_view name;
    std::string_view colour;
};

constexpr std::array<NamedColour, 13> kColours{{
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

constexpr std::string_view kOtherColour = "#64748b";

std::string_view colour_for(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const auto& entry : kColours)
        if (!entry.name.empty() && entry.name == lower) return entry.colour;
    return kOtherColour;
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

nlohmann::json environment_info(const std::optional<EnvironmentConfig>& environment) {
    if (!environment)
        return nlohmann::json{{"configured", false}, {"name", ""}, {"color", nullptr}, {"protected", false}};
    const std::string colour = environment->color && !blank(*environment->color)
                                   ? *environment->color
                                   : std::string(colour_for(environment->name));
    return nlohmann::json{
        {"configured", true}, {"name", environment->name}, {"color", colour}, {"protected", environment->protected_}};
}

}  // namespace kelm::release
