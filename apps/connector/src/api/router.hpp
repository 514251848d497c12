// The HTTP listener's router: every route of the route table, the MCP mount
// and the dashboard fallback, wrapped in CORS, the request id, the access
// guard, the shared access settings and the standby gate. The server asks
// `on_head` with the header only, so refusals and body limits are decided
// before a body is read.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/access_guard.hpp"
#include "api/api_state.hpp"
#include "api/cors.hpp"
#include "api/raw_target.hpp"
#include "api/request_context.hpp"
#include "api/route_table.hpp"
#include "core/error.hpp"
#include "http/service.hpp"

namespace kelm::api {

using ReplyFn = std::function<void(http::Reply)>;

// What a route handler gets besides the request itself.
struct RouteCall {
    http::Request& request;
    const RouteDef& route;
    // Captured segments by capture name, percent-decoded.
    std::vector<std::pair<std::string, std::string>> params;
    std::string query;  // raw, after '?'
    ApiState state;

    const std::string* param(std::string_view name) const;
};

using Handler = std::function<void(RouteCall& call, ReplyFn done)>;

// How much body a request may send and how fast, as its route decided from
// the header.
struct BodyTerms {
    std::size_t limit = kDefaultBodyLimit;
    std::optional<std::chrono::milliseconds> deadline;
};

// A route's say before its body is read. `call.request.body` is empty then;
// what `admit` learns for the handler it puts into the request's extensions.
struct RouteGate {
    // A refusal (the body is never read), or the terms of the body.
    std::function<std::expected<BodyTerms, http::Response>(RouteCall& call)> admit;
    // The body grew past the terms' limit; unset: the server's 413.
    std::function<http::Response(RouteCall& call)> too_large;
    // The body could not be read for another reason (a malformed chunk, a
    // caller gone mid-body); unset: the connection is closed unanswered.
    std::function<http::Response(RouteCall& call)> unreadable;
};

// Runs blocking work (SQLite, provider calls) off the server's I/O threads.
using BlockingRunner = std::function<void(std::function<void()>)>;

struct RouterOptions {
    ApiState state;
    ApiSecurityRef security;
    bool mcp_enabled = false;
    bool mcp_read_only = false;
    // The MCP endpoint, mounted at /mcp (prefix removed) when enabled. The
    // three stay empty in the service until the MCP endpoint exists.
    std::shared_ptr<http::Service> mcp;
    // Answers for the requests a standby node does not serve; installed only
    // when high availability is configured, so empty until it exists.
    std::function<std::optional<http::Response>(const http::Request&)> standby_gate;
    // Every path no route matches, after the access checks; the raw path is
    // the request's. Unset: 404 {"error":"not found"}.
    std::function<void(http::Request&, std::string_view raw_path, ReplyFn)> dashboard;
    // Runs handler work off the I/O threads; unset: inline.
    BlockingRunner blocking;
    // Runs the caller checks of stored credentials and the audit writes,
    // the short identity-store work every request needs, on threads that
    // long handler work on `blocking` never takes, so that a few slow
    // requests keep no other caller waiting at the door. Unset: `blocking`.
    BlockingRunner access_lane;
    // Runs, one at a time on a thread of their own, the caller checks that
    // must renew a session with the identity provider: the check on
    // `access_lane` only finds the refresh due, so a slow provider holds
    // this lane and never the other. Unset: the refresh runs within that
    // first check.
    BlockingRunner refresh_lane;
};

class Router : public http::Service {
public:
    explicit Router(RouterOptions options);

    // Gives a route of the table its handler; only while building.
    Result<void> mount(std::string_view method, std::string_view pattern, Handler handler);
    // Gives a route of the table its gate; only while building.
    Result<void> mount_gate(std::string_view method, std::string_view pattern, RouteGate gate);

    void on_head(http::Request& request, std::function<void(http::HeadDecision)> done) override;
    void handle(http::Request& request, std::function<void(http::Reply)> done) override;
    // The 413 of an admitted request carries its request id and is audited.
    void on_body_too_large(http::Request& request, http::Response response,
                           std::function<void(http::Response)> done) override;
    // 408 {"error":"request body not received in time"} for a route whose
    // gate set a deadline.
    void on_body_timeout(http::Request& request, std::function<void(http::Response)> done) override;
    // The route gate's answer to a body it could not read, finished and
    // audited as the others; none without one.
    void on_body_unreadable(http::Request& request, std::function<void(std::optional<http::Response>)> done) override;

    const RouteMatcher& matcher() const { return matcher_; }
    // "GET /api/flow": every route declared with a handler that has none
    // mounted, in table order.
    std::vector<std::string> unmounted() const;

    // The one way work leaves the I/O thread: the options' runner, or inline
    // without one.
    void run_blocking(std::function<void()> work) const;
    void run_access(std::function<void()> work) const;

private:
    void finish(const http::Request& request, http::Reply& reply) const;
    // The caller checks of a guarded request, then route_head; a session due
    // for a refresh it may not make here goes on to the refresh lane.
    void check_then_route(http::Request& request, const RawTarget& target, const GuardPlan& plan,
                          iam::SessionRefresh refresh, std::function<void(http::HeadDecision)> done);
    // Everything after the access checks: the standby gate and routing.
    void route_head(http::Request& request, const RawTarget& target, std::function<void(http::HeadDecision)> done);
    // Whether a path no route takes goes to the dashboard, not a 404.
    bool dashboard_serves(std::string_view path) const;
    // Sends a reply of an admitted request, writing its audit event first
    // when its route is audited.
    void send_audited(http::Request& request, http::Reply reply, std::function<void(http::Reply)> done);

    RouterOptions options_;
    std::optional<CorsPolicy> cors_;
    RouteMatcher matcher_;
    std::vector<Handler> handlers_;  // by route_table() index
    std::vector<RouteGate> gates_;   // by route_table() index; most empty
    std::vector<bool> mounted_;      // by route_table() index
};

}  // namespace kelm::api
