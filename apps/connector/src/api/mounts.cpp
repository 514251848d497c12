// The route handlers that exist so far, mounted on the router at start-up;
// every other route answers 503 until its handler is mounted here.
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "api/health_api.hpp"
#include "api/http_util.hpp"
#include "api/identity_mounts.hpp"
#include "api/metrics.hpp"
#include "api/request_readers.hpp"
#include "api/router.hpp"
#include "api/signin_routes.hpp"
#include "storage/backfill.hpp"
#include "storage/backfill_api.hpp"
#include "storage/secrets_api.hpp"
#include "storage/telemetry_store.hpp"

namespace kelm::api {
namespace {

// Builds the router and fills it with handlers, stopping start-up with an exception if a mount
// fails. Storage handlers are wrapped by blocking, which passes their body to the configured
// runner; health and metrics handlers answer directly on the calling thread. What handlers read
// from the shared state is taken under its shared lock, either copied out by slot_of or used while
// the lock is held.
ApiRequest to_api_request(const RouteCall& call) {
    ApiRequest out;
    out.method = call.request.method;
    for (const auto& [name, value] : call.params) out.params[name] = value;
    out.body = call.request.body;
    return out;
}

// Runs a synchronous handler body where blocking work may run.
Handler blocking(std::function<void(std::function<void()>)> runner, std::function<ApiReply(RouteCall&)> body) {
    return [runner = std::move(runner), body = std::move(body)](RouteCall& call, ReplyFn done) {
        // The call is held by reference, so it must stay alive until done has been called, even
        // when the runner defers the work. The body is copied, since the handler serves many
        // requests.
        auto work = [&call, body, done = std::move(done)]() mutable { done(to_response(body(call))); };
        // Without a runner the body runs at once on the calling thread, and done is called before
        // the handler returns.
        if (runner)
            runner(std::move(work));
        else
            work();
    };
}

// Copies the shared pointer chosen by the member pointer while holding the shared lock, which is
// released on return. The caller's copy keeps the object alive even if the slot is replaced
// meanwhile. A missing state and an empty slot both give null.
template <class T>
std::shared_ptr<const T> slot_of(const ApiState& state, std::shared_ptr<const T> ApiStateData::*slot) {
    if (!state) return nullptr;
    std::shared_lock lock(state->lock);
    return state.get()->*slot;
}

// The health routes: liveness and readiness answer without a connector,
// status and report wait for it.
void mount_health(Router& router, const std::function<void(Result<void>)>& must) {
    must(router.mount("GET", "/api/health", [](RouteCall& call, ReplyFn done) {
        auto source = slot_of(call.state, &ApiStateData::health);
        // The source may be null here: this route and the next pass that on rather than refuse, so
        // a probe gets an answer before the connector runs.
        done(to_response(HealthApi::health(source.get(), core::Instant::now())));
    }));
    must(router.mount("GET", "/api/ready", [](RouteCall& call, ReplyFn done) {
        auto source = slot_of(call.state, &ApiStateData::health);
        done(to_response(HealthApi::ready(source.get())));
    }));
    must(router.mount("GET", "/api/status", [](RouteCall& call, ReplyFn done) {
        auto source = slot_of(call.state, &ApiStateData::health);
        // Status needs a real source, as it is dereferenced below; until one is set, the caller
        // gets 503.
        if (!source) return done(to_response(api_error(503, "the connector is not running yet")));
        done(to_response(ApiReply{200, HealthApi::status(*source)}));
    }));
    must(router.mount("GET", "/api/health/report", [](RouteCall& call, ReplyFn done) {
        auto source = slot_of(call.state, &ApiStateData::health);
        if (!source) return done(to_response(api_error(503, "the connector is not running yet")));
        done(to_response(HealthApi::report(*source)));
    }));
    must(router.mount("GET", "/metrics", [](RouteCall& call, ReplyFn done) {
        auto source = slot_of(call.state, &ApiStateData::metrics);
        // A null source is passed on here too, leaving the answer to metrics_response.
        done(metrics_response(source.get()));
    }));
}

}  // namespace

std::shared_ptr<Router> build_router(RouterOptions options) {
    // Copied before the options are moved into the router; read afterwards, the runner could be
    // empty.
    auto runner = options.blocking;
    auto router = std::make_shared<Router>(std::move(options));
    const std::function<void(Result<void>)> must = [](Result<void> mounted) {
        // The patterns below are the table's own; a miss is a programming error.
        if (!mounted) throw std::logic_error(mounted.error().message);
    };
    must(
        router->mount("GET", "/api/secrets", blocking(runner, [](RouteCall&) { return storage::SecretsApi::list(); })));
    must(router->mount("PUT", "/api/secrets/{name}", [runner](RouteCall& call, ReplyFn done) {
        // The body must be JSON before the handler reads its record.
        if (auto body = read_json_body_value(call.request); !body) return done(std::move(body.error()));
        // The handler made here is a temporary, called once. The deferred work carries its own
        // copies of body and done, so it doesn't depend on that temporary. Malformed JSON was
        // answered above without using the runner.
        blocking(runner, [](RouteCall& c) { return storage::SecretsApi::set(to_api_request(c)); })(call,
                                                                                                   std::move(done));
    }));
    must(router->mount("DELETE", "/api/secrets/{name}", blocking(runner, [](RouteCall& call) {
                           return storage::SecretsApi::remove(to_api_request(call));
                       })));
    must(router->mount("GET", "/api/history/devices", blocking(runner, [](RouteCall& call) {
                           // The lock lives in the state, so without a state there is nothing to
                           // lock and the store is passed as null.
                           if (!call.state) return storage::DataApi::history_devices(to_api_request(call), nullptr);
                           // Held until the reply is built, because the store is passed as a raw
                           // pointer and not as an owning copy.
                           std::shared_lock lock(call.state->lock);
                           return storage::DataApi::history_devices(to_api_request(call), call.state->telemetry.get());
                       })));
    must(router->mount("GET", "/api/backfill", blocking(runner, [](RouteCall& call) {
                           if (!call.state || !call.state->backfill) {
                               // No replay configured: the form of a replay that never ran.
                               static const storage::Backfill idle;
                               // The idle object is static, built on the first such request and
                               // shared, unchanged, by the later ones.
                               return storage::BackfillApi::status(to_api_request(call), idle);
                           }
                           // The replay is used by reference, so the lock covers the whole status
                           // call.
                           std::shared_lock lock(call.state->lock);
                           return storage::BackfillApi::status(to_api_request(call), *call.state->backfill);
                       })));
    // Shares must with the helper, so a health route that can't be mounted stops start-up in the
    // same way.
    mount_health(*router, must);
    mount_identity_routes(*router, runner);
    mount_signin_routes(*router, runner);
    return router;
}

}  // namespace kelm::api
