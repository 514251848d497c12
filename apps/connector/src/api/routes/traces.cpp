#include "api/routes/traces.hpp"

#include <exception>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record_read.hpp"
#include "pipeline/executor/executor.hpp"

namespace kelm::core {
template Result<api::routes::OpenApiBody> read_value<api::routes::OpenApiBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {

bool is_spec_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

ApiReply OpenApiApi::list(const ApiState& state) {
    nlohmann::json specs = nlohmann::json::array();
    if (auto engine = require_executor(state)) {
        for (auto& name : (*engine)->openapi_registry()->names()) specs.push_back(std::move(name));
    }
    return ApiReply{200, nlohmann::json{{"specs", std::move(specs)}}};
}

ApiReply OpenApiApi::upsert(const ApiState& state, std::string_view name, nlohmann::json spec) {
    if (!is_spec_name(name)) return api_error(400, "spec name may contain only letters, digits, '_', '-', '.'");
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    auto registered = (*engine)->openapi_registry()->register_spec(std::string(name), std::move(spec));
    if (!registered) return api_error(400, registered.error().message);
    return ApiReply{200, nlohmann::json{{"name", name}, {"ok", true}}};
}

void mount_traces_routes(RouteMount& mount) {
    // Copying the names takes the registry's read lock only briefly.
    mount.at_once("GET", "/api/openapi", [](RouteCall& call) { return to_response(OpenApiApi::list(call.state)); });
    // Indexing a large document and resolving its references is CPU work.
    mount.blocking("PUT", "/api/openapi/{name}", [](RouteCall& call) {
        auto body = read_json_body<OpenApiBody>(call.request);
        if (!body) return std::move(body.error());
        try {
            return to_response(OpenApiApi::upsert(call.state, path_value(call, "name"), std::move(body->spec)));
        } catch (const std::exception& failed) {
            return to_response(api_error(500, failed.what()));
        }
    });
}

}  // namespace kelm::api::routes
