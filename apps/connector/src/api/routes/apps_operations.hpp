// The app data sources and actions that read and act through the other
// services' API bodies: dead letters, printers, line assurance, cases,
// approvals, posting modes and reconcile reports; case and approval
// actions. They sit with the routes because they reuse those bodies, so
// the rules of the REST routes (redaction, who may decide, allowed status
// words) hold for apps too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "apps/runtime/runtime_env.hpp"

namespace kelm::api::routes {

// A day filter: absent, or a real calendar date written YYYY-MM-DD with two
// digits each for month and day.
bool app_day_is_date(std::string_view text);

// A text that is an optional sign and decimal digits within the signed
// 64-bit range, as it stands; none otherwise.
std::optional<std::int64_t> app_decimal_id(std::string_view text);

apps::runtime::MoreSources operations_sources(ApiState state);
apps::runtime::MoreActions operations_actions(ApiState state);

}  // namespace kelm::api::routes
