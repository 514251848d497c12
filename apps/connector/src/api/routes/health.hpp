// The liveness, readiness, status and health-report replies: each is built
// afresh from the live state the `HealthSource` exposes, with the members of
// every object in ascending byte order.
#pragma once

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "api/health_source.hpp"
#include "core/instant.hpp"
#include "http/http_message.hpp"

namespace kelm::api::routes {

class RouteMount;

// "ok", "high" or "full".
nlohmann::json queue_level_to_json(CapacityLevel level);

// Whether no poll loop waits to restart after a crash or is stalled.
bool overall_health(const HealthSource& source);

// 200/503 and {"ready"} or, under high availability, {"ready","role"}.
ApiReply ready_reply(const HaView* ha, bool base_ready);

// The `engine` member of the status object.
nlohmann::json engine_summary(const EngineCounters& engine);

struct HealthApi {
    // A null source is a service whose connector is not attached yet: it is
    // alive but not ready.
    static http::Response health(const HealthSource* source, core::Instant now);
    static ApiReply ready(const HealthSource* source);
    static nlohmann::json status(const HealthSource& source);
    static ApiReply report(const HealthSource& source);
};

// Liveness and readiness answer without a connector; status and report wait
// for it.
void mount_health_routes(RouteMount& mount);

}  // namespace kelm::api::routes
