/*
 * Checks both overloads against one table, so that they cannot drift apart in what they accept.
 */
#include "flow/model/node_mock_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {
namespace {

TEST(NodeMockService, OnlyAJsonStringNamesAService) {
    struct Case {
        nlohmann::json settings;
        std::optional<std::string> service;
    };
    // The nested braces list key and value pairs, which nlohmann::json turns into an object. The
    // empty string must come back as an empty name, while null and a number give none.
    const std::vector<Case> cases = {
        {{{"mock_service", "erp"}}, "erp"},
        {{{"mock_service", ""}}, ""},
        {{{"mock_service", 1}}, std::nullopt},
        {{{"mock_service", nullptr}}, std::nullopt},
        {nlohmann::json::object(), std::nullopt},
        {nlohmann::json::array({"erp"}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node_mock_service(c.settings), c.service) << c.settings.dump();
        // An array has no members to copy, so that case applies to the JSON overload alone.
        if (!c.settings.is_object()) continue;
        JsonMembers members;
        for (const auto& [k, v] : c.settings.items()) members[k] = v;
        EXPECT_EQ(node_mock_service(members), c.service) << c.settings.dump();
    }
}

}  // namespace
}  // namespace kelm::pipeline::model
