/*
 * Connects HTTP routes to the user, token and audit stores. Each handler is wrapped by
 * with_stores(), which finds the stores through the request's extensions, answers 503 when they
 * are not open, and otherwise runs the handler's body through the runner or inline. A body first
 * reads its input and returns the refusal if that fails, then calls the store API. Handlers that
 * change something also copy the audit detail the API filled in to the request's audit context. No
 * handler keeps a store of its own; they come with each request.
 */
#include "api/identity_mounts.hpp"

#include <stdexcept>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "iam/identity.hpp"
#include "iam/store/audit_api.hpp"
#include "iam/store/tokens_api.hpp"

namespace kelm::api {
namespace {

using Runner = std::function<void(std::function<void()>)>;

// Returns null when the request has no security extension, when that reference is empty, or when
// either the store or the audit log is unset. One check serves all routes, so the user routes also
// need the audit log open. The pointer leads into the shared security object and is valid only as
// long as that object lives.
const iam::IdentityStores* stores_of(const http::Request& request) {
    const auto* security = request.extensions.get<ApiSecurityRef>();
    if (security == nullptr || !*security) return nullptr;
    const iam::IdentityStores& stores = (*security)->iam->stores;
    if (!stores.store || !stores.audit) return nullptr;
    return &stores;
}

http::Response not_open() {
    return json_response(503, nlohmann::json{{"error", "identity stores are not open"}});
}

// What a handler added to its audit detail goes into the request's context.
void add_to_audit(http::Request& request, const nlohmann::json& detail) {
    // A request without an audit context still gets its reply; the detail is simply dropped.
    const auto* ctx = request.extensions.get<AuditCtxRef>();
    if (ctx == nullptr || !*ctx) return;
    for (const auto& [key, value] : detail.items()) (*ctx)->set(key, value);
}

// Runs `body` with the stores where blocking work may run.
Handler with_stores(Runner runner, std::function<http::Response(RouteCall&, const iam::IdentityStores&)> body) {
    return [runner = std::move(runner), body = std::move(body)](RouteCall& call, ReplyFn done) {
        const iam::IdentityStores* stores = stores_of(call.request);
        // The check runs before the runner is involved, so a request that cannot be served takes
        // up no blocking worker.
        if (stores == nullptr) return done(not_open());
        // With a runner, this work may run after the handler has returned. It holds `call` by
        // reference and the stores by pointer, so both must stay alive until `done` has been
        // called. `body` is copied, not moved, because the same handler serves later requests.
        auto work = [&call, stores, body, done = std::move(done)]() mutable { done(body(call, *stores)); };
        if (runner)
            runner(std::move(work));
        else
            work();
    };
}

// Falls back to an empty id when the route has no `id` parameter; both callers are mounted on a
// path with `{id}`.
std::string path_id(const RouteCall& call) {
    const std::string* id = call.param("id");
    return id == nullptr ? std::string() : *id;
}

// Turns the query into audit filters and stops at the first value it cannot read. Numbers are
// checked in the order since, until, before, limit, so `since=soon&limit=-1` is refused over
// `since`.
std::expected<iam::AuditQueryParams, Refusal> audit_params(const RouteCall& call) {
    auto values = read_query(call.query, {"actor", "action", "target", "result", "since", "until", "before", "limit"});
    if (!values) return std::unexpected(std::move(values.error()));
    iam::AuditQueryParams p;
    // A key that is absent leaves its field unset, which keeps "no filter" apart from a filter
    // that was given.
    auto text = [&](const char* key, std::optional<std::string>& out) {
        if (const auto it = values->find(key); it != values->end()) out = it->second;
    };
    text("actor", p.actor);
    text("action", p.action);
    text("target", p.target);
    text("result", p.result);
    // The pairs hold pointers to the fields of `p`, so the loop writes straight into it although
    // each pair is a copy.
    for (auto [key, out] :
         {std::pair{"since", &p.since}, std::pair{"until", &p.until}, std::pair{"before", &p.before}}) {
        auto number = query_i64(*values, key);
        if (!number) return std::unexpected(std::move(number.error()));
        *out = *number;
    }
    // Read as unsigned, unlike the three numbers above, so `limit=-1` is refused here.
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    p.limit = *limit;
    return p;
}

}  // namespace

void mount_identity_routes(Router& router, const Runner& runner) {
    // A route that cannot be mounted throws and ends the mounting there; the routes after it are
    // not tried.
    auto must = [](Result<void> mounted) {
        if (!mounted) throw std::logic_error(mounted.error().message);
    };
    // with_stores() takes the runner by value, so each handler owns a copy and the caller's
    // function need not outlive this call.
    must(router.mount("GET", "/api/auth/users", with_stores(runner, [](RouteCall&, const iam::IdentityStores& s) {
                          return to_response(iam::UsersApi::list(*s.store));
                      })));
    must(router.mount("PUT", "/api/auth/users/{id}",
                      with_stores(runner, [](RouteCall& call, const iam::IdentityStores& s) {
                          auto body = read_json_body_value(call.request);
                          if (!body) return std::move(body.error());
                          nlohmann::json audit = nlohmann::json::object();
                          auto reply = iam::UsersApi::update(*s.store, path_id(call), *body, audit);
                          // Must follow the update, which fills `audit` through the reference. It
                          // runs whatever status the reply has, so detail from a refused change is
                          // kept too.
                          add_to_audit(call.request, audit);
                          return to_response(reply);
                      })));
    must(router.mount("GET", "/api/auth/tokens", with_stores(runner, [](RouteCall&, const iam::IdentityStores& s) {
                          return to_response(iam::TokensApi::list(*s.store));
                      })));
    must(
        router.mount("POST", "/api/auth/tokens", with_stores(runner, [](RouteCall& call, const iam::IdentityStores& s) {
                         auto body = read_json_body<iam::CreateTokenBody>(call.request);
                         if (!body) return std::move(body.error());
                         // The creator stored with the new token is the caller's identity name; a
                         // request carrying no identity is recorded as `api-token`.
                         const auto* caller = call.request.extensions.get<iam::Identity>();
                         const std::string creator = caller != nullptr ? caller->name : std::string("api-token");
                         nlohmann::json audit = nlohmann::json::object();
                         auto reply = iam::TokensApi::create(*s.store, *body, creator, iam::now_unix_millis(), audit);
                         add_to_audit(call.request, audit);
                         return to_response(reply);
                     })));
    must(router.mount("DELETE", "/api/auth/tokens/{id}",
                      with_stores(runner, [](RouteCall& call, const iam::IdentityStores& s) {
                          nlohmann::json audit = nlohmann::json::object();
                          auto reply = iam::TokensApi::revoke(*s.store, path_id(call), audit);
                          add_to_audit(call.request, audit);
                          return to_response(reply);
                      })));
    must(router.mount("GET", "/api/audit", with_stores(runner, [](RouteCall& call, const iam::IdentityStores& s) {
                          auto params = audit_params(call);
                          if (!params) return std::move(params.error());
                          return to_response(iam::AuditApi::list(*s.audit, *params));
                      })));
    // Reads the same filters as the JSON listing through audit_params(), so the two routes accept
    // and refuse the same queries. The export already comes as a finished HTTP response and needs
    // no to_response().
    must(router.mount("GET", "/api/audit/csv", with_stores(runner, [](RouteCall& call, const iam::IdentityStores& s) {
                          auto params = audit_params(call);
                          if (!params) return std::move(params.error());
                          return iam::AuditApi::export_csv(*s.audit, *params);
                      })));
}

}  // namespace kelm::api
