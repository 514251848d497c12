// The steps of the body walk that live in files of their own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "apps/validate.hpp"

namespace kelm::apps {

void check_app_sources(ValidationContext& ctx, const nlohmann::json& sources);
void check_app_actions(ValidationContext& ctx, const nlohmann::json& actions);
// Every page, filling the page ids and paths; then the menu against the ids.
void check_app_pages(ValidationContext& ctx, const nlohmann::json& app);
void check_app_navigation(ValidationContext& ctx, const nlohmann::json& app);
// The `lookup table '{}' does not exist yet` warning, when the tables are known.
void warn_missing_lookup_table(ValidationContext& ctx, const nlohmann::json& item, const std::string& path);
// The `unknown collection` error of sources and actions.
void check_named_collection(ValidationContext& ctx, const nlohmann::json& item, const std::string& path);

}  // namespace kelm::apps
