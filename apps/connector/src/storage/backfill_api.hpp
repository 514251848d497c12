// Handlers of the read-only routes over the local history and the backfill:
// GET /api/backfill (the replay's progress) and GET /api/history/devices
// (the device ids data.db holds). The router mounts them later.
#pragma once

#include "api/api_types.hpp"

namespace kelm::storage {

class Backfill;
class TelemetryStore;

struct BackfillApi {
    // 200 with running, start, end, checkpoint, replayed and error; before
    // any replay the empty form (false, "", "", null, 0, null). The caller
    // holds the connector lock for reading around the call.
    static api::ApiResult status(const api::ApiRequest& request, const Backfill& backfill);
};

struct DataApi {
    // 200 with {"devices": [...]} ascending, {"error": "Storage not
    // configured"} without a store, or {"error": message} on a failure.
    static api::ApiResult history_devices(const api::ApiRequest& request, const TelemetryStore* store);
};

}  // namespace kelm::storage
