// GET /api/devices and /api/devices/{id}: the connector's running source
// adapters with their live status.
#pragma once

#include <string_view>
#include <vector>

#include "api/api_types.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::api::routes {

class RouteMount;

struct DevicesApi {
    // {"devices": [...]} in the adapters' order; `last_error` is left out.
    static ApiReply list(const std::vector<sources::AdapterStatus>& statuses);
    // The first adapter named `id` exactly, or 200 {"error": "Device '{id}'
    // not found"}.
    static ApiReply get(const std::vector<sources::AdapterStatus>& statuses, std::string_view id);
};

void mount_devices_routes(RouteMount& mount);

}  // namespace kelm::api::routes
