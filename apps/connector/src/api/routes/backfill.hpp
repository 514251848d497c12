// GET /api/backfill: the progress of the replay of the local history into
// the push queue.
#pragma once

#include <optional>

#include "api/api_types.hpp"
#include "telemetry/backfill.hpp"

namespace kelm::api::routes {

class RouteMount;

struct BackfillApi {
    // 200 with running, start, end, checkpoint, replayed and error; before
    // any replay (no status) the empty form (false, "", "", null, 0, null).
    static ApiReply status(const std::optional<telemetry::BackfillStatus>& status);
};

void mount_backfill_routes(RouteMount& mount);

}  // namespace kelm::api::routes
