/*
 * Binds route handlers to the router and wraps them so that a thrown std::exception becomes a 500
 * reply. Mounting first checks the route's declared mode, which decides whether its work runs at
 * once, on the router's blocking runner, or answers later by itself. Mistakes in mounting throw
 * std::logic_error, and check_complete belongs after the last mount. The remaining functions are
 * helpers that handlers use to read path values, identity, stores and audit detail from a
 * RouteCall.
 */
#include "api/routes/route_mount.hpp"

#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/http_util.hpp"
#include "api/request_context.hpp"
#include "core/blocking_pool.hpp"

namespace kelm::api::routes {
namespace {

// Nothing a handler throws may escape into the server's or the pool's
// threads.
http::Response answer(const RouteWork& work, RouteCall& call) {
    try {
        return work(call);
    } catch (const std::exception&) {
        // The exception's text is dropped, so a handler that wants its message seen must catch and
        // answer itself.
        return to_response(iam_error(500, "internal error"));
    }
}

// The same for work answered later, wherever it runs.
void answer_from_work(const std::function<http::Response()>& work, const ReplyFn& done) {
    http::Response response;
    try {
        response = work();
    } catch (const std::exception&) {
        response = to_response(iam_error(500, "internal error"));
    }
    // Outside the try on purpose: if `done` itself threw inside it, the catch would lead to a
    // second answer.
    done(std::move(response));
}

}  // namespace

RouteMode RouteMount::declared(std::string_view method, std::string_view pattern, bool deferred) const {
    const auto i = route_index(method, pattern);
    if (!i) throw std::logic_error(fmt::format("no route {} {} in the route table", method, pattern));
    const RouteMode mode = route_table()[*i].mode;
    // Tested before the comparison below, because a pending route is not deferred either and would
    // pass there as ordinary work.
    if (mode == RouteMode::pending)
        throw std::logic_error(fmt::format("route {} {} is declared pending: declare how it runs", method, pattern));
    // Work mounted as a RouteWork passes `deferred` false, so at_once and blocking both fit and a
    // deferred route throws. A Handler passes true and fits deferred alone.
    if ((mode == RouteMode::deferred) != deferred)
        throw std::logic_error(fmt::format("route {} {} is not declared {}", method, pattern,
                                           deferred ? "deferred" : "at_once or blocking"));
    return mode;
}

void RouteMount::install(std::string_view method, std::string_view pattern, Handler handler) {
    if (auto mounted = router_.mount(method, pattern, std::move(handler)); !mounted)
        throw std::logic_error(mounted.error().message);
}

void RouteMount::on(std::string_view method, std::string_view pattern, RouteWork work) {
    // The mode is looked up once, at mounting, and not for each request.
    const bool on_pool = declared(method, pattern, false) == RouteMode::blocking;
    // Shared so that each pool task copies a pointer and not the work with all it captured.
    // Requests may run it at the same time, so state it captures must allow that.
    auto shared = std::make_shared<const RouteWork>(std::move(work));
    // Captures the router's address and not `this`: the handler may outlive the RouteMount, but
    // not the Router.
    install(method, pattern, [router = &router_, on_pool, shared](RouteCall& call, ReplyFn done) {
        if (!on_pool) return done(answer(*shared, call));
        // The call is held by reference, so it has to stay alive until `done` has been called on
        // the pool.
        router->run_blocking([&call, shared, done = std::move(done)] { done(answer(*shared, call)); });
    });
}

void RouteMount::on(std::string_view method, std::string_view pattern, Handler handler) {
    // Called for its checks alone; the mode it returns is already known to be deferred.
    declared(method, pattern, true);
    install(method, pattern, [handler = std::move(handler)](RouteCall& call, ReplyFn done) {
        try {
            // `done` is passed without being moved, because the catch still needs it. A handler
            // should therefore throw only before it has answered.
            handler(call, done);
        } catch (const std::exception&) {
            done(to_response(iam_error(500, "internal error")));
        }
    });
}

void RouteMount::check_complete() const {
    const std::vector<std::string> missing = router_.unmounted();
    // Names all missing routes in one message, so they can be mended together.
    if (!missing.empty())
        throw std::logic_error(fmt::format("declared routes without a handler: {}", fmt::join(missing, ", ")));
}

void answer_on_pool(const ApiState& state, std::function<http::Response()> work, ReplyFn done) {
    // Held only while the work is handed over, so that the pool's end at
    // shutdown is never put off by the routes.
    const std::shared_ptr<core::BlockingPool> pool = state ? state->peer_calls.lock() : nullptr;
    if (!pool) return answer_from_work(work, done);
    // Both functions move into the task, which may run after the caller has returned. The work
    // must own what it reads, and not refer to the caller's locals.
    pool->post([work = std::move(work), done = std::move(done)] { answer_from_work(work, done); });
}

std::string path_value(const RouteCall& call, std::string_view name) {
    const std::string* value = call.param(name);
    return value == nullptr ? std::string() : *value;
}

std::expected<std::int64_t, Refusal> path_i64(const RouteCall& call, std::string_view name) {
    const std::string text = path_value(call, name);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars stops at the first character it cannot use, so "5x" yields 5 and only the end
    // check refuses it. "9223372036854775808" is refused through `ec` as out of range; "-5" is
    // accepted, "+5" is not.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(text_response(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", text)));
    return id;
}

const iam::Identity& caller_identity(const RouteCall& call) {
    // Static because the function returns a reference, which must stay valid when the request has
    // no identity.
    static const iam::Identity nobody;
    const auto* identity = call.request.extensions.get<iam::Identity>();
    return identity != nullptr ? *identity : nobody;
}

std::expected<const iam::IdentityStores*, http::Response> identity_stores(const RouteCall& call) {
    const auto* security = call.request.extensions.get<ApiSecurityRef>();
    if (security != nullptr && *security) {
        const iam::IdentityStores& stores = (*security)->iam->stores;
        // Both stores must be open; one alone is still the 503. The pointer is borrowed from the
        // request's security object and must not be kept beyond it.
        if (stores.store && stores.audit) return &stores;
    }
    return std::unexpected(to_response(iam_error(503, "identity stores are not open")));
}

void add_to_audit(const RouteCall& call, const nlohmann::json& detail) {
    const auto* ctx = call.request.extensions.get<AuditCtxRef>();
    // A route that is not audited has no context, and the detail is then dropped silently.
    // `detail` should be an object: items() on an array would give the indexes as keys.
    if (ctx == nullptr || !*ctx) return;
    for (const auto& [key, value] : detail.items()) (*ctx)->set(key, value);
}

// Does not look at the declared mode, unlike `on`; what the router refuses still throws.
void RouteMount::gate(std::string_view method, std::string_view pattern, RouteGate gate) {
    if (auto mounted = router_.mount_gate(method, pattern, std::move(gate)); !mounted)
        throw std::logic_error(mounted.error().message);
}

}  // namespace kelm::api::routes
