// The alerts group: the test alert sent to every configured channel.
#pragma once

#include "api/api_types.hpp"

namespace kelm::api::routes {

class RouteMount;

struct AlertsApi {
    // 200 with {channels, ok, results}; a "config" result without settings
    // or channels.
    static ApiReply test();
};

void mount_alerts_routes(RouteMount& mount);

}  // namespace kelm::api::routes
