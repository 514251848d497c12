// GET /api/history/devices: the device ids the local history (data.db)
// holds.
#pragma once

#include "api/api_types.hpp"

namespace kelm::telemetry {
class TelemetryStore;
}

namespace kelm::api::routes {

class RouteMount;

struct HistoryApi {
    // 200 with {"devices": [...]} ascending, {"error": "Storage not
    // configured"} without a store, or {"error": message} on a failure.
    static ApiReply devices(const telemetry::TelemetryStore* store);
};

void mount_history_routes(RouteMount& mount);

}  // namespace kelm::api::routes
