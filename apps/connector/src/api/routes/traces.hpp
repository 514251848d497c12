// The flow engine's sampled traces: the newest summaries and one whole trace.
#pragma once

#include <cstdint>
#include <optional>

#include "api/api_types.hpp"

namespace kelm::pipeline::store {
class TraceStore;
}

namespace kelm::api::routes {

class RouteMount;

struct TracesApi {
    // {"traces": [...]} newest first; `limit` absent: 50 (the store makes it
    // 1..500). Empty without a store. Blocking.
    static ApiReply list(const pipeline::store::TraceStore* store, std::optional<std::uint64_t> limit);
    // The trace with `found` true, or 404 {"invocation_id", "found": false,
    // "error"}. Blocking.
    static ApiReply get(const pipeline::store::TraceStore* store, std::uint64_t invocation_id);
};

void mount_traces_routes(RouteMount& mount);

}  // namespace kelm::api::routes
