// The SIEM export's routes in the insight group: its status and its test
// delivery to every configured sink.
#pragma once

#include "api/api_types.hpp"

namespace kelm::api::routes {

class RouteMount;

struct SiemApi {
    // The export's status as it is, {"enabled": false, "sinks": []} while off.
    static ApiReply status();
    // {ok, results}; one "config" result while the export is off.
    static ApiReply test();
};

void mount_siem_routes(RouteMount& mount);

}  // namespace kelm::api::routes
