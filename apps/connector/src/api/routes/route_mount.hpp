// How a route group mounts its handlers. A handler is a plain function of
// typed values (path values, the body's record, the store it works on, the
// audit detail it adds to) answering an ApiReply, or an http::Response where
// the reply is not JSON. Each group ends with `mount_<group>_routes`: one line
// per route on a RouteMount, whose work reads the RouteCall and calls the
// handler; the route's declaration (iam/api_routes.cpp) says whether it runs
// at once, on the blocking pool or answers later.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/request_readers.hpp"
#include "api/router.hpp"
#include "iam/identity.hpp"

namespace kelm::iam {
struct IdentityStores;
}

namespace kelm::api::routes {

// A route's work for one request.
using RouteWork = std::function<http::Response(RouteCall&)>;

class RouteMount {
public:
    explicit RouteMount(Router& router) : router_(router) {}

    // The route's work; its declaration says whether it answers on the I/O
    // thread (at_once) or through the router's blocking runner (blocking).
    void on(std::string_view method, std::string_view pattern, RouteWork work);
    // Work that answers later through `done`, from any thread (coroutines
    // on the engine's runtime, WebSocket upgrades): declared deferred.
    void on(std::string_view method, std::string_view pattern, Handler handler);
    // What the route decides before its body is read (see RouteGate).
    void gate(std::string_view method, std::string_view pattern, RouteGate gate);

    // Refuses, by throwing, when a declared handler was not mounted.
    void check_complete() const;

private:
    // The route's declared mode. A pattern the route table lacks, or a
    // handler of another mode than declared, is a programming error: it
    // throws.
    RouteMode declared(std::string_view method, std::string_view pattern, bool deferred) const;
    void install(std::string_view method, std::string_view pattern, Handler handler);

    Router& router_;
};

// Runs the work of a route that waits on a peer and answers through
// `done`; a throw is the 500 "internal error" of every other route's work,
// never the end of the process. It runs on the state's pool
// for such calls (`ApiStateData::peer_calls`), never on the pool credential
// checks and SQLite work share. Without that pool (no state, none set, or
// ended at shutdown) the work runs on the calling thread, as the router's
// work does without a runner.
void answer_on_pool(const ApiState& state, std::function<http::Response()> work, ReplyFn done);

// The value of a captured path segment; empty when the pattern has none of
// that name.
std::string path_value(const RouteCall& call, std::string_view name);

// The path segment `name` as a decimal signed 64-bit number; anything else
// is the 400 "Invalid URL: Cannot parse `{}` to a `i64`" in plain text.
std::expected<std::int64_t, Refusal> path_i64(const RouteCall& call, std::string_view name = "id");

// The signed-in caller; an empty identity when the request carries none.
const iam::Identity& caller_identity(const RouteCall& call);

// A slot of the shared state, copied under its lock; null without a state.
template <class T>
std::shared_ptr<const T> state_slot(const ApiState& state, std::shared_ptr<const T> ApiStateData::*slot) {
    if (!state) return nullptr;
    std::shared_lock lock(state->lock);
    return state.get()->*slot;
}

// The identity stores, or 503 {"error":"identity stores are not open"}.
std::expected<const iam::IdentityStores*, http::Response> identity_stores(const RouteCall& call);

// Adds a handler's members to the request's audit detail.
void add_to_audit(const RouteCall& call, const nlohmann::json& detail);

// The request's audit detail, or null when its route is not audited.
inline AuditCtx* audit_of(const RouteCall& call) {
    const auto* ctx = call.request.extensions.get<AuditCtxRef>();
    return ctx != nullptr ? ctx->get() : nullptr;
}

// Sets one member of an audit detail that may be absent.
inline void audit_set(AuditCtx* audit, std::string key, nlohmann::json value) {
    if (audit != nullptr) audit->set(std::move(key), std::move(value));
}

}  // namespace kelm::api::routes
