#include "api/routes/history.hpp"

#include <mutex>
#include <shared_mutex>

#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::api::routes {

ApiReply HistoryApi::devices(const telemetry::TelemetryStore* store) {
    if (store == nullptr) return iam_error(200, "Storage not configured");
    auto ids = store->device_ids();
    if (!ids) return iam_error(200, ids.error().message);
    return ApiReply{200, nlohmann::json{{"devices", *ids}}};
}

void mount_history_routes(RouteMount& mount) {
    mount.blocking("GET", "/api/history/devices", [](RouteCall& call) {
        if (!call.state) return to_response(HistoryApi::devices(nullptr));
        std::shared_lock lock(call.state->lock);
        return to_response(HistoryApi::devices(call.state->telemetry.get()));
    });
}

}  // namespace kelm::api::routes
