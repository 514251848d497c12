#include "api/router.hpp"

#include <fmt/format.h>

#include "api/access_guard.hpp"
#include "api/credentials.hpp"
#include "api/http_util.hpp"
#include "api/raw_target.hpp"
#include "api/request_readers.hpp"

namespace kelm::api {
namespace {

// What on_head decided for `handle`, kept on the request.
struct RoutedRequest {
    enum class Kind { Route, Mcp, Fallback } kind = Kind::Fallback;
    std::size_t route = 0;
    std::vector<std::pair<std::string, std::string>> params;
    std::string path;
    std::string query;
    bool head = false;
};

http::Response not_found() {
    return to_response(iam_error(404, "not found"));
}

}  // namespace

const std::string* RouteCall::param(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name) return &value;
    return nullptr;
}

Router::Router(RouterOptions options)
    : options_(std::move(options)),
      matcher_(route_table()),
      handlers_(route_table().size()),
      gates_(route_table().size()),
      mounted_(route_table().size(), false) {
    if (!options_.security) options_.security = std::make_shared<ApiSecurity>();
    cors_ = CorsPolicy::build(options_.security->cors_origins);
    if (!options_.mcp_enabled) options_.mcp.reset();
    const auto routes = route_table();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const RouteDef& route = routes[i];
        // Until a route's handler is mounted it answers with the API's error.
        handlers_[i] = [&route](RouteCall&, ReplyFn done) {
            done(to_response(api_error(503, fmt::format("{} {} is not available yet", route.method, route.pattern))));
        };
    }
}

Result<void> Router::mount(std::string_view method, std::string_view pattern, Handler handler) {
    const auto i = route_index(method, pattern);
    if (!i) return fail(fmt::format("no route {} {} in the route table", method, pattern));
    handlers_[*i] = std::move(handler);
    mounted_[*i] = true;
    return {};
}

std::vector<std::string> Router::unmounted() const {
    std::vector<std::string> out;
    const auto routes = route_table();
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (routes[i].mode != RouteMode::pending && !mounted_[i])
            out.push_back(fmt::format("{} {}", routes[i].method, routes[i].pattern));
    return out;
}

Result<void> Router::mount_gate(std::string_view method, std::string_view pattern, RouteGate gate) {
    const auto i = route_index(method, pattern);
    if (!i) return fail(fmt::format("no route {} {} in the route table", method, pattern));
    gates_[*i] = std::move(gate);
    return {};
}

void Router::finish(const http::Request& request, http::Reply& reply) const {
    auto& headers = reply_headers(reply);
    if (const auto* id = request.extensions.get<RequestId>()) put_header(headers, "x-request-id", id->value);
    if (cors_) cors_->decorate(request, headers);
}

void Router::run_blocking(std::function<void()> work) const {
    if (options_.blocking)
        options_.blocking(std::move(work));
    else
        work();
}

namespace {
// Set while access-lane work runs: what it hands on to the lane (the audit
// row of an answer its check gave at once) runs where it is, so that no lane
// thread ever holds, and so might end, the lane it runs on.
thread_local bool on_access_lane = false;
}  // namespace

void Router::run_access(std::function<void()> work) const {
    if (!options_.access_lane) return run_blocking(std::move(work));
    if (on_access_lane) return work();
    options_.access_lane([work = std::move(work)]() mutable {
        on_access_lane = true;
        work();
        on_access_lane = false;
    });
}

void Router::send_audited(http::Request& request, http::Reply reply, std::function<void(http::Reply)> done) {
    const PendingAudit* pending = request.extensions.get<PendingAudit>();
    if (pending == nullptr || !options_.security->iam->stores.audit) return done(std::move(reply));
    auto* ctx_ref = request.extensions.get<AuditCtxRef>();
    iam::AuditEvent event = audit_passed(*pending, reply_status(reply), ctx_ref ? ctx_ref->get() : nullptr);
    // The row is written before the reply leaves.
    auto held = std::make_shared<http::Reply>(std::move(reply));
    auto audit = options_.security->iam->stores.audit;
    run_access([audit, event = std::move(event), held, done = std::move(done)]() mutable {
        audit->record(std::move(event));
        done(std::move(*held));
    });
}

void Router::on_head(http::Request& request, std::function<void(http::HeadDecision)> done) {
    auto answer = [&](http::Response response) {
        http::Reply reply = std::move(response);
        finish(request, reply);
        done(http::HeadDecision{std::move(reply), kDefaultBodyLimit});
    };
    if (cors_) {
        if (auto preflight = cors_->preflight(request)) {
            http::Reply reply = std::move(*preflight);
            done(http::HeadDecision{std::move(reply), kDefaultBodyLimit});
            return;
        }
    }
    request.extensions.insert(RequestId{request_id_for(request)});
    request.extensions.insert(std::make_shared<AuditCtx>());

    auto target = read_raw_target(request.target);
    if (!target) return answer(text_response(400, "Invalid request target: " + target.error().message));

    GuardPlan plan = plan_access(*options_.security, request, *target);
    if (plan.refusal) return answer(std::move(*plan.refusal));
    if (!plan.needs_caller) return route_head(request, *target, std::move(done));

    const auto refresh = options_.refresh_lane ? iam::SessionRefresh::Deferred : iam::SessionRefresh::Allowed;
    auto check = [this, &request, target = *target, plan = std::move(plan), refresh, done = std::move(done)]() mutable {
        check_then_route(request, target, plan, refresh, std::move(done));
    };
    // Named tokens and sessions live in auth.db: never on an I/O thread. The
    // configured token is compared in memory, and its caller (an
    // administrator, with no CSRF token) is never refused with an audit row,
    // so it is checked here rather than handed to the pool and back.
    if (caller_is_configured_token(*options_.security, request))
        check();
    else
        run_access(std::move(check));
}

void Router::check_then_route(http::Request& request, const RawTarget& target, const GuardPlan& plan,
                              iam::SessionRefresh refresh, std::function<void(http::HeadDecision)> done) {
    GuardOutcome guard = check_caller(*options_.security, request, target, plan, refresh);
    if (guard.refresh_due) {
        // Only the lane waits for the provider; the pool stays free for the
        // requests whose sessions need no refresh.
        options_.refresh_lane([this, &request, target, plan, done = std::move(done)]() mutable {
            check_then_route(request, target, plan, iam::SessionRefresh::Allowed, std::move(done));
        });
        return;
    }
    if (guard.refusal) {
        http::Reply reply = std::move(*guard.refusal);
        finish(request, reply);
        return done(http::HeadDecision{std::move(reply), kDefaultBodyLimit});
    }
    request.extensions.insert(std::move(*guard.identity));
    if (guard.audit) request.extensions.insert(std::move(*guard.audit));
    route_head(request, target, std::move(done));
}

void Router::route_head(http::Request& request, const RawTarget& target, std::function<void(http::HeadDecision)> done) {
    // Answers from here on belong to an admitted request: audited like the
    // handler's.
    auto answer = [&](http::Response response) {
        http::Reply reply = std::move(response);
        finish(request, reply);
        send_audited(request, std::move(reply), [done](http::Reply r) {
            done(http::HeadDecision{std::move(r), kDefaultBodyLimit});
        });
    };
    request.extensions.insert(options_.security);

    if (options_.standby_gate) {
        if (auto standby = options_.standby_gate(request)) return answer(std::move(*standby));
    }

    RoutedRequest routed;
    routed.path = std::string(target.path);
    routed.query = std::string(target.query);
    routed.head = request.method == "HEAD";
    // A path no route takes reads no body: the dashboard serves built-in
    // files and a 404 ignores it, and a caller who never signed in could
    // otherwise have each connection hold megabytes.
    std::size_t limit = 0;
    if (options_.mcp && path_under(target.path, "/mcp")) {
        routed.kind = RoutedRequest::Kind::Mcp;
        request.extensions.insert(std::move(routed));
        // The endpoint sees its own paths, "/mcp" removed; taken from the
        // read path, so that an absolute-form target's host is never cut into.
        std::string rest(target.path.substr(4));
        if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
        if (!target.query.empty()) rest.append("?").append(target.query);
        request.target = std::move(rest);
        options_.mcp->on_head(request, std::move(done));
        return;
    }
    if (auto match = matcher_.match(target.path)) {
        const auto route = matcher_.route_for(match->path_index, request.method);
        if (!route) {
            http::Response refused;
            refused.status = 405;
            refused.headers.push_back({"allow", matcher_.allow_header(match->path_index)});
            return answer(std::move(refused));
        }
        // The mock endpoint reads its service and sub-path from the raw path
        // itself, escapes undecoded; its captures stay as sent, so that an
        // escape that is no UTF-8 reaches it rather than a 400 here.
        const bool raw_captures = route_table()[*route].pattern.starts_with("/mock/");
        for (const auto& [name, raw] : match->params) {
            if (raw_captures) {
                routed.params.emplace_back(std::string(name), std::string(raw));
                continue;
            }
            auto value = decode_path_segment(name, raw);
            if (!value) return answer(std::move(value.error()));
            routed.params.emplace_back(std::string(name), std::move(*value));
        }
        routed.kind = RoutedRequest::Kind::Route;
        routed.route = *route;
        limit = route_table()[*route].body_limit;
        if (const auto& gate = gates_[*route]; gate.admit) {
            RouteCall call{request, route_table()[*route], routed.params, routed.query, options_.state};
            auto terms = gate.admit(call);
            if (!terms) return answer(std::move(terms.error()));
            request.extensions.insert(std::move(routed));
            done(http::HeadDecision{std::nullopt, terms->limit, terms->deadline});
            return;
        }
    }
    // A 404 is answered before any body, as no handler would read it.
    if (routed.kind == RoutedRequest::Kind::Fallback && !dashboard_serves(target.path)) return answer(not_found());
    request.extensions.insert(std::move(routed));
    done(http::HeadDecision{std::nullopt, limit});
}

bool Router::dashboard_serves(std::string_view path) const {
    return !path_under(path, "/api") && !path_under(path, "/mcp") && options_.dashboard;
}

void Router::handle(http::Request& request, std::function<void(http::Reply)> done) {
    const RoutedRequest* routed = request.extensions.get<RoutedRequest>();
    if (routed == nullptr) {
        http::Reply reply = text_response(500, "the request was not routed");
        finish(request, reply);
        return done(std::move(reply));
    }
    // A HEAD answer keeps its body here: the server sends the GET answer's
    // headers, its length included, and leaves the body out.
    ReplyFn reply_fn = [this, &request, done = std::move(done)](http::Reply reply) {
        finish(request, reply);
        send_audited(request, std::move(reply), done);
    };
    switch (routed->kind) {
        case RoutedRequest::Kind::Mcp: options_.mcp->handle(request, std::move(reply_fn)); return;
        case RoutedRequest::Kind::Fallback:
            if (!dashboard_serves(routed->path)) return reply_fn(not_found());
            options_.dashboard(request, routed->path, std::move(reply_fn));
            return;
        case RoutedRequest::Kind::Route: break;
    }
    auto call = std::make_shared<RouteCall>(
        RouteCall{request, route_table()[routed->route], routed->params, routed->query, options_.state});
    const Handler& handler = handlers_[routed->route];
    handler(*call, [call, reply_fn = std::move(reply_fn)](http::Reply reply) { reply_fn(std::move(reply)); });
}

void Router::on_body_too_large(http::Request& request, http::Response response,
                               std::function<void(http::Response)> done) {
    const RoutedRequest* routed = request.extensions.get<RoutedRequest>();
    if (routed != nullptr && routed->kind == RoutedRequest::Kind::Route && gates_[routed->route].too_large) {
        RouteCall call{request, route_table()[routed->route], routed->params, routed->query, options_.state};
        response = gates_[routed->route].too_large(call);
    }
    http::Reply reply = std::move(response);
    finish(request, reply);
    send_audited(request, std::move(reply),
                 [done = std::move(done)](http::Reply r) { done(std::move(std::get<http::Response>(r))); });
}

}  // namespace kelm::api

namespace kelm::api {

void Router::on_body_unreadable(http::Request& request, std::function<void(std::optional<http::Response>)> done) {
    const RoutedRequest* routed = request.extensions.get<RoutedRequest>();
    if (routed == nullptr || routed->kind != RoutedRequest::Kind::Route || !gates_[routed->route].unreadable)
        return done(std::nullopt);
    RouteCall call{request, route_table()[routed->route], routed->params, routed->query, options_.state};
    http::Reply reply = gates_[routed->route].unreadable(call);
    finish(request, reply);
    send_audited(request, std::move(reply),
                 [done = std::move(done)](http::Reply r) { done(std::move(std::get<http::Response>(r))); });
}

void Router::on_body_timeout(http::Request& request, std::function<void(http::Response)> done) {
    http::Reply reply = to_response(api_error(408, "request body not received in time"));
    finish(request, reply);
    send_audited(request, std::move(reply),
                 [done = std::move(done)](http::Reply r) { done(std::move(std::get<http::Response>(r))); });
}

}  // namespace kelm::api
