// GET /api/history and /api/history/devices: the records and the device ids
// the local history (data.db) holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/api_types.hpp"

namespace kelm::telemetry {
class TelemetryStore;
}

namespace kelm::api::routes {

class RouteMount;

struct HistoryQuery {
    std::optional<std::string> device_id;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::uint64_t> limit;
};

struct HistoryApi {
    // 200 with {"count", "data"}: all devices newest first, one device newest
    // first, or one device within [from, to] oldest first; refusals and
    // failures as 200 {"error": message}.
    static ApiReply history(const telemetry::TelemetryStore* store, const HistoryQuery& query);
    // 200 with {"devices": [...]} ascending, {"error": "Storage not
    // configured"} without a store, or {"error": message} on a failure.
    static ApiReply devices(const telemetry::TelemetryStore* store);
};

void mount_history_routes(RouteMount& mount);

}  // namespace kelm::api::routes
