// Tables of app definitions and the findings the whole check must give, in
// order; and the small apps those tables are built from.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/apps_test_support.hpp"
#include "apps/validate.hpp"

namespace kelm::apps::testing {

struct CheckCase {
    std::string label;
    nlohmann::json app;
    std::vector<Finding> errors;
    std::vector<Finding> warnings = {};
};

inline void expect_cases(const std::vector<CheckCase>& cases, const AppValidationEnv& env = {}) {
    for (const auto& c : cases) {
        auto report = validate_app(c.app, env);
        EXPECT_EQ(report.errors, c.errors) << c.label;
        EXPECT_EQ(report.warnings, c.warnings) << c.label;
    }
}

// A valid app of one page "home" holding `components`; `patch` is merged
// into the app, `page_patch` into the page.
inline nlohmann::json one_page(nlohmann::json components, const nlohmann::json& patch = nlohmann::json::object(),
                               const nlohmann::json& page_patch = nlohmann::json::object()) {
    nlohmann::json page = {{"id", "home"}, {"title", "Home"}, {"components", std::move(components)}};
    page.merge_patch(page_patch);
    nlohmann::json app = {{"id", "demo"}, {"title", "Demo"}, {"pages", nlohmann::json::array({page})}};
    app.merge_patch(patch);
    return app;
}

// The path of the first page's component `index`.
inline std::string component_path(std::size_t index, std::string_view member = {}) {
    std::string path = "pages[0].components[" + std::to_string(index) + "]";
    if (!member.empty()) path += "." + std::string(member);
    return path;
}

}  // namespace kelm::apps::testing
