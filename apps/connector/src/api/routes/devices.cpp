/*
 * Turns the connector's adapter statuses into JSON replies for the two device routes. Each request
 * takes a fresh list of statuses under the state's shared lock, and the reply is built from that
 * list after the lock is released. The reply builders take plain vectors, so they work without a
 * running connector.
 */
#include "api/routes/devices.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"
#include "sources/runtime/connector.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// A whole adapter's status holds its name in `id` and its kind in `source`.
json device_json(const sources::AdapterStatus& status, bool with_error) {
    json out{{"id", status.id},
             {"type", status.source},
             {"connected", status.connected},
             {"status", status.connected ? "online" : "offline"},
             {"last_read", text_or_null(status.last_read)},
             {"data_points", status.data_points}};
    // Only the single-device reply passes true here, so its body has one key more than the same
    // device has in the list.
    if (with_error) out["last_error"] = text_or_null(status.last_error);
    return out;
}

// Without a state or a connector the result is empty, which the list route answers as {"devices":
// []} and the single-device route as not found.
std::vector<sources::AdapterStatus> statuses_of(const RouteCall& call) {
    if (!call.state) return {};
    std::shared_lock lock(call.state->lock);
    return call.state->connector ? call.state->connector->adapter_statuses() : std::vector<sources::AdapterStatus>{};
}

}  // namespace

ApiReply DevicesApi::list(const std::vector<sources::AdapterStatus>& statuses) {
    json devices = json::array();
    for (const auto& status : statuses) devices.push_back(device_json(status, false));
    return ApiReply{200, json{{"devices", std::move(devices)}}};
}

ApiReply DevicesApi::get(const std::vector<sources::AdapterStatus>& statuses, std::string_view id) {
    for (const auto& status : statuses)
        if (status.id == id) return ApiReply{200, device_json(status, true)};
    return iam_error(200, fmt::format("Device '{}' not found", id));
}

void mount_devices_routes(RouteMount& mount) {
    mount.on("GET", "/api/devices", [](RouteCall& call) { return to_response(DevicesApi::list(statuses_of(call))); });
    mount.on("GET", "/api/devices/{id}",
             [](RouteCall& call) { return to_response(DevicesApi::get(statuses_of(call), path_value(call, "id"))); });
}

}  // namespace kelm::api::routes
