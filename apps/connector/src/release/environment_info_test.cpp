#include "release/environment_info.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::release {
namespace {

TEST(EnvironmentInfo, NoSectionIsUnconfiguredWithoutColour) {
    EXPECT_EQ(environment_info(std::nullopt).dump(),
              R"({"color":null,"configured":false,"name":"","protected":false})");
}

TEST(EnvironmentInfo, ConfiguredColourWinsElseTheNamePicksOne) {
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"prod", "#123456", "#123456"},          {"prod", "  ", "#dc2626"},
        {"Production", std::nullopt, "#dc2626"}, {"LIVE", std::nullopt, "#dc2626"},
        {"qa", std::nullopt, "#2563eb"},         {"Test", std::nullopt, "#2563eb"},
        {"uat", std::nullopt, "#d97706"},        {"Pre-Prod", std::nullopt, "#d97706"},
        {"staging", std::nullopt, "#d97706"},    {"dev", std::nullopt, "#059669"},
        {"local", std::nullopt, "#059669"},      {"sandbox", std::nullopt, "#64748b"},
        {"prod ", std::nullopt, "#64748b"},      {"dev", " #123456 ", "#123456"},
        {"dev", " \t", "#059669"},              {"Prod", std::nullopt, "#dc2626"},
        {"PROD-EU", std::nullopt, "#64748b"},    {"prod1", std::nullopt, "#64748b"},
        {"my-staging", std::nullopt, "#64748b"},
    };
    for (const auto& [name, colour, expected] : cases) {
        const auto info = environment_info(EnvironmentConfig{name, colour, true});
        EXPECT_EQ(info["color"], expected) << name;
        EXPECT_EQ(info["name"], name);
        EXPECT_TRUE(info["configured"].get<bool>());
        EXPECT_TRUE(info["protected"].get<bool>());
    }
    EXPECT_FALSE(environment_info(EnvironmentConfig{"dev", std::nullopt, false})["protected"].get<bool>());
}

}  // namespace
}  // namespace kelm::release
