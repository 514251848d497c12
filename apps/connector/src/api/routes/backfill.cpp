/*
 * Reports how far the history replay has got, as one JSON object that keeps the same keys whether
 * or not a replay exists. The handler fetches the status under the shared state lock and builds
 * the reply after releasing it.
 */
#include "api/routes/backfill.hpp"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"

namespace kelm::api::routes {

ApiReply BackfillApi::status(const std::optional<telemetry::BackfillStatus>& status) {
    const telemetry::BackfillStatus s = status.value_or(telemetry::BackfillStatus{});
    nlohmann::json body = nlohmann::json::object();
    body["running"] = s.running;
    body["start"] = s.start;
    body["end"] = s.end;
    body["checkpoint"] = text_or_null(s.checkpoint);
    body["replayed"] = s.replayed;
    body["error"] = text_or_null(s.error);
    return ApiReply{200, std::move(body)};
}

void mount_backfill_routes(RouteMount& mount) {
    mount.on("GET", "/api/backfill", [](RouteCall& call) {
        // No replay configured: the form of a replay that never ran.
        std::optional<telemetry::BackfillStatus> status;
        if (call.state) {
            std::shared_lock lock(call.state->lock);
            // The pointer is tested under the same lock as the call, so both see the same replay
            // object.
            if (call.state->backfill) status = call.state->backfill->status();
        }
        return to_response(BackfillApi::status(status));
    });
}

}  // namespace kelm::api::routes
