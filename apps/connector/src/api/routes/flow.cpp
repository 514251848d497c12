// The flow group's routes: each reads its input, then runs its FlowApi
// operation; the engine's work runs as a coroutine on the engine's runtime.
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/admitted_socket.hpp"
#include "api/routes/engine_call.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/flow_socket.hpp"
#include "api/routes/route_mount.hpp"
#include "api/websocket_gate.hpp"
#include "iam/identity.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::routes {
namespace {

template <class Body>
std::optional<Body> body_or_refuse(RouteCall& call, ReplyFn& done) {
    auto body = read_json_body<Body>(call.request);
    if (!body) {
        done(std::move(body.error()));
        return std::nullopt;
    }
    return std::move(*body);
}

}  // namespace

void mount_flow_routes(RouteMount& mount) {
    // Reads the variables file, which may block.
    mount.on("GET", "/api/flow", [](RouteCall& call) { return to_response(FlowApi::get(call.state)); });
    mount.on("PUT", "/api/flow", [](RouteCall& call, ReplyFn done) {
        auto body = body_or_refuse<PutBody>(call, done);
        if (!body) return;
        const auto* identity = call.request.extensions.get<iam::Identity>();
        std::string caller = identity != nullptr ? identity->name : std::string();
        AuditCtx* audit = audit_of(call);
        // The audit context lives on the request until the reply is sent.
        run_on_engine(call, std::move(done),
                      [&call, caller = std::move(caller), audit, body = std::move(*body)]() mutable {
                          return FlowApi::put(call.state, std::move(caller), audit, std::move(body));
                      });
    });
    mount.on("POST", "/api/flow/validate", [](RouteCall& call, ReplyFn done) {
        auto body = body_or_refuse<ValidateBody>(call, done);
        if (!body) return;
        run_on_engine(call, std::move(done), [&call, body = std::move(*body)]() mutable {
            return FlowApi::validate(call.state, std::move(body));
        });
    });
    mount.on("POST", "/api/flow/test", [](RouteCall& call, ReplyFn done) {
        auto body = body_or_refuse<TestBody>(call, done);
        if (!body) return;
        run_on_engine(call, std::move(done), [&call, body = std::move(*body)]() mutable {
            return FlowApi::test(call.state, std::move(body));
        });
    });
    mount.on("GET", "/api/flow/last-record", [](RouteCall& call) {
        auto query = read_query(call.query, {"match"});
        if (!query) return std::move(query.error());
        auto match = query->find("match");
        if (match == query->end())
            return text_response(400, "Failed to deserialize query string: missing field `match`");
        return to_response(FlowApi::last_record(call.state, match->second));
    });
    mount.gate("GET", "/api/ws/flow", websocket_upgrade_gate());
    mount.on("GET", "/api/ws/flow", [](RouteCall& call, ReplyFn done) {
        auto engine = require_executor(call.state);
        if (!engine) return done(to_response(engine.error()));
        done(http::WebSocketUpgrade{
            {}, admitted_session(flow_socket(std::move(*engine), SocketCaller::of(call)), SocketCaller::of(call))});
    });
}

}  // namespace kelm::api::routes
