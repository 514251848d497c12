// The mock services API and the /mock endpoint: the services in force with
// their counters, the call log read and cleared, the services of mocks.json
// created, replaced and deleted, counters reset; and real HTTP requests to a
// mock under /mock/{name}. A protected environment changes no service and
// serves no mock. The list and calls operations are plain functions, so the
// MCP tools answer exactly as the routes do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/router.hpp"
#include "http/http_message.hpp"
#include "mock/mock_engine.hpp"
#include "mock/mock_registry.hpp"

namespace kelm::api::routes {

class RouteMount;

// The query of both /api/mocks/calls routes.
struct MockCallsQuery {
    std::optional<std::uint64_t> limit;  // GET only; absent 100, held to 1-500
    std::optional<std::string> service;  // compared byte for byte
};

// Whether the registry's service of that name is public: the access
// guard lets its /mock requests through without a token.
bool is_public_mock_service(std::string_view name);

// The environment's name when the engine runs with release management and
// its environment is protected; none otherwise.
std::optional<std::string> protected_environment_name(const ApiState& state);

struct MocksApi {
    static nlohmann::json list(const ApiState& state);
    static nlohmann::json service_view(const mock::MockEntry& entry);
    static nlohmann::json calls(const MockCallsQuery& query);
    static ApiReply clear_calls(const MockCallsQuery& query);
    // These two write mocks.json: off the I/O thread.
    static ApiReply upsert(const ApiState& state, const std::string& name, const nlohmann::json& body);
    static ApiReply remove(const ApiState& state, const std::string& name);
    static ApiReply reset(const std::string& name);
};

// One call record as the calls reply writes it.
nlohmann::json mock_call_json(const mock::MockCall& call);

// GET /mock/{name}... : the request handed to the mock request engine, its
// answer sent back; waits (a delay, a timeout fault) hold no thread.
void serve_mock_route(RouteCall& call, ReplyFn done);
// The engine's answer as the HTTP response: the unknown service 404, a
// status outside 100-999 sent as 502, only valid headers set, a later
// header replacing the content type.
http::Response mock_route_response(mock::MockOutcome outcome);

// The ten /mock rows, with their own 413.
void mount_mock_endpoint(RouteMount& mount);
// The six /api/mocks rows and the /mock rows.
void mount_mock_routes(RouteMount& mount);

}  // namespace kelm::api::routes
