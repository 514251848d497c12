// The script routes of the flow editor: the check of a transform program,
// the AI generation of one and whether the generator is set up. JavaScript
// and the model run on threads of their own; the handlers answer when those
// report, so no request thread waits on a script or a model.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "ai/ai_settings.hpp"
#include "api/routes/route_mount.hpp"

namespace kelm::config {
struct AppConfig;
}

namespace kelm::api::routes {

// JavaScript checks that may run at once; one that overran keeps its place
// until its thread has ended.
inline constexpr std::size_t kMaxScriptChecks = 4;

// A copy of the configuration's `ai` section, or none.
std::optional<ai::AiConfig> ai_settings(const config::AppConfig& config);

// The reply of GET /api/script/ai-status for an `ai` section or none.
nlohmann::json ai_status(const std::optional<ai::AiConfig>& settings);

void mount_script_routes(RouteMount& mount);

}  // namespace kelm::api::routes
