// Promotion between instances as this instance shows it: its environment,
// who approves, its signing key's public half, its targets and the sources
// it trusts, without any token or trusted key.
#pragma once

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "engine/executor/release_manager.hpp"

namespace kelm::api::routes {

class RouteMount;

struct PromotionsApi {
    // The settings object, members in key order; the key file is read on
    // every call, so a key made by `promotion keygen` shows without a restart.
    static nlohmann::json settings(const pipeline::ReleaseSettings& settings);
    // 503 until release management runs, else 200 with `settings`.
    static ApiReply get_promotion_settings(const ApiState& state);
};

void mount_promotions_routes(RouteMount& mount);

}  // namespace kelm::api::routes
