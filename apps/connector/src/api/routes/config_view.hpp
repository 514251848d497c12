// The configuration view with its masking, and the live reload of the few
// connector settings that can change while the service runs.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "http/http_message.hpp"

namespace kelm::api {
class AuditCtx;
}
namespace kelm::connector {
class DataHub;
}

namespace kelm::api::routes {

class RouteMount;

// A value with every secret masked as "***"; `inside_secret` masks every
// non-empty string (set below a secret name or a header map).
nlohmann::json redact_config_value(const nlohmann::json& value, bool inside_secret);
// One object member masked by its name.
nlohmann::json redact_config_entry(std::string_view name, const nlohmann::json& value, bool inherited);

struct DataApi {
    // The file as it is on disk, as JSON with its secrets masked, or
    // {"error": "Failed to read config: ..."} / "Failed to parse config: ...".
    static ApiReply config(const std::filesystem::path& path);
    // Loads the file again and applies the push settings, the poll interval
    // and the read deadline; reports what waits for a restart. Blocking.
    static ApiReply reload_config(ApiStateData& state, AuditCtx* audit);
};

// The live stream of one WebSocket client over the hub.
std::shared_ptr<http::WebSocketSession> live_session(std::shared_ptr<connector::DataHub> hub);

void mount_config_view_routes(RouteMount& mount);

}  // namespace kelm::api::routes
