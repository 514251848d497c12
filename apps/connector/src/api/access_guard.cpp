/*
 * Settles in two stages whether a request may reach its handler. plan_access works from the
 * request and configuration alone and yields a refusal, a free pass or a demand for a caller with
 * a minimum role. For such a demand check_caller looks up the credential and tests role and CSRF
 * value against the plan. It records refusals of known callers itself, and hands back the facts
 * for an admitted request's audit row.
 */
#include "api/access_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "api/client_address.hpp"
#include "api/credentials.hpp"
#include "api/http_util.hpp"
#include "api/route_table.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "iam/credential_generation.hpp"
#include "iam/request_text.hpp"
#include "iam/route_rule.hpp"

namespace kelm::api {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The text after the first "://", or the whole text when there is none.
std::string_view after_scheme(std::string_view origin, bool empty_without_scheme) {
    // The flag matters for text without a scheme. A configured origin may be a bare host and is
    // then used whole, while a request's origin such as "null" becomes empty and so cannot equal a
    // Host of the same spelling.
    const std::size_t at = origin.find("://");
    if (at == std::string_view::npos) return empty_without_scheme ? std::string_view() : origin;
    return origin.substr(at + 3);
}

// Ports play no part here: "localhost:8080" is compared as "localhost". Loopback names pass
// whatever the configuration says.
bool host_allowed(const ApiSecurity& security, std::string_view host_value) {
    const std::string_view host = authority_host(host_value);
    if (core::eq_ignore_ascii_case(host, "localhost") || host == "127.0.0.1" || host == "::1") return true;
    for (const auto& origin : security.cors_origins)
        if (core::eq_ignore_ascii_case(host, authority_host(after_scheme(origin, false)))) return true;
    return false;
}

bool origin_allowed(const ApiSecurity& security, std::string_view origin, std::optional<std::string_view> host) {
    if (!is_visible_ascii(origin)) return true;
    const std::string_view trimmed = strip_trailing_slashes(origin);
    for (const auto& configured : security.cors_origins)
        if (core::eq_ignore_ascii_case(trimmed, strip_trailing_slashes(configured))) return true;
    // A same-origin browser request: the origin's authority is the Host.
    if (!host || !is_visible_ascii(*host)) return false;
    return core::eq_ignore_ascii_case(after_scheme(trimmed, true), *host);
}

}  // namespace

std::string_view authority_host(std::string_view text) {
    text = text.substr(0, text.find('/'));
    if (text.starts_with('[')) {
        text.remove_prefix(1);
        return text.substr(0, text.find(']'));
    }
    // Only a single colon can introduce a port. "box:8080" gives "box", while a bare "::1" has a
    // second colon and stays whole, as does "box:http" because its tail is not digits.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        if (port.find_first_not_of("0123456789") == std::string_view::npos) return text.substr(0, colon);
    }
    return text;
}

bool is_loopback_bind(std::string_view bind_addr) {
    while (bind_addr.starts_with('[')) bind_addr.remove_prefix(1);
    while (bind_addr.ends_with(']')) bind_addr.remove_suffix(1);
    if (core::eq_ignore_ascii_case(bind_addr, "localhost")) return true;
    // inet_pton needs a terminated string, which a view does not guarantee.
    const std::string text(bind_addr);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

GuardPlan plan_access(const ApiSecurity& security, const http::Request& request, const RawTarget& target) {
    GuardPlan plan;
    const std::string_view path = target.path;
    const std::string_view method = request.method;

    // Webhooks authenticate by their signature, in their handler.
    if (method == "POST" && path.starts_with("/api/hooks/")) {
        // 11 is the length of "/api/hooks/". Only a single non-empty segment passes:
        // "/api/hooks/a" does, "/api/hooks/a/b" goes on to the checks below.
        const std::string_view name = path.substr(11);
        if (!name.empty() && name.find('/') == std::string_view::npos) return plan;
    }
    if (path.starts_with("/mock/")) {
        // Here the first segment alone is the name, so deeper paths under a public mock pass as
        // well.
        std::string_view name = path.substr(6);
        name = name.substr(0, name.find('/'));
        if (!name.empty() && security.is_public_mock && security.is_public_mock(name)) return plan;
    }

    const bool guarded = is_auth_path(path);
    const auto origin = find_header(request.headers, "origin");
    // An absolute-form target names the host itself; the Host header is
    // then ignored, as HTTP/1.1 requires.
    std::optional<std::string_view> host = find_header(request.headers, "host");
    if (target.authority) host = target.authority;
    // Paths outside the guarded set are checked too once a request carries an Origin header.
    if (guarded || origin) {
        if (is_loopback_bind(security.bind_addr)) {
            if (!host || !is_visible_ascii(*host) || !host_allowed(security, *host)) {
                plan.refusal = auth_error(403, "forbidden host");
                return plan;
            }
        }
        if (origin && !origin_allowed(security, *origin, host)) {
            plan.refusal = auth_error(403, "forbidden origin");
            return plan;
        }
    }
    if (!guarded) return plan;

    auto rule = iam::RouteRule::lookup(method, path);
    if (rule && rule->is_public()) return plan;
    plan.needs_caller = true;
    // A guarded path without a rule demands Admin, so a route left out of the rule table is closed
    // to lower roles. Its action stays empty, so admission is not audited.
    plan.required = rule ? *rule->min_role : iam::Role(iam::Role::Admin);
    if (rule) {
        plan.action = std::move(rule->action);
        plan.params = std::move(rule->params);
    }
    return plan;
}

namespace {

bool is_safe_method(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

AuditFacts facts_of(const ApiSecurity& security, const http::Request& request, const RawTarget& target,
                    const GuardPlan& plan) {
    AuditFacts facts;
    if (!plan.params.empty()) {
        std::string joined;
        // Decoding happens per segment, after the path was split, so an encoded slash cannot shift
        // the captured parts.
        for (const auto& param : plan.params) {
            if (!joined.empty()) joined += '/';
            joined += iam::decode_query_value(param);
        }
        facts.target = std::move(joined);
    }
    if (const auto* id = request.extensions.get<RequestId>()) facts.request_id = id->value;
    facts.method = request.method;
    facts.path = std::string(target.path);
    facts.ip = client_address(request, security.trusted_proxies);
    return facts;
}

// The event is dropped when no audit store is open; security.iam itself must be set.
void record(const ApiSecurity& security, iam::AuditEvent event) {
    if (security.iam->stores.audit) security.iam->stores.audit->record(std::move(event));
}

}  // namespace

GuardOutcome check_caller(const ApiSecurity& security, const http::Request& request, const RawTarget& target,
                          const GuardPlan& plan, iam::SessionRefresh refresh) {
    GuardOutcome out;
    // Read before the lookup: if credentials change meanwhile, the identity carries the older
    // number and not one it was never checked against.
    const std::uint64_t generation = iam::credential_generation();
    auto found = find_caller(security, request, target, refresh);
    // Leaves before anything is recorded, so the repeated check does not audit the same request
    // twice.
    if (found.refresh_due) {
        out.refresh_due = true;
        return out;
    }
    auto& identity = found.identity;
    if (!identity) {
        out.refusal = auth_error(401, "unauthorized");
        return out;
    }
    identity->credential_generation = generation;
    if (identity->role < plan.required) {
        const std::string required_word(plan.required.as_str());
        const std::string role_word(identity->role.as_str());
        record(security, audit_request(*identity, plan.action.empty() ? "access.denied" : plan.action, "denied", 403,
                                       nlohmann::json{{"required_role", required_word}},
                                       facts_of(security, request, target, plan)));
        ApiReply refused =
            iam_error(403, "this action requires the " + required_word + " role (you are " + role_word + ")");
        refused.body["required_role"] = required_word;
        refused.body["role"] = role_word;
        out.refusal = to_response(refused);
        return out;
    }
    if (identity->csrf && !is_safe_method(request.method)) {
        // A missing or unreadable header goes into the comparison as an empty value. The
        // comparison takes constant time, so its duration does not reveal how much of the value
        // matched.
        std::string_view presented;
        if (const auto header = find_header(request.headers, "x-kelm-csrf"); header && is_visible_ascii(*header))
            presented = *header;
        if (!core::constant_time_equal(presented, *identity->csrf)) {
            record(security, audit_request(*identity, "auth.csrf", "denied", 403, std::nullopt,
                                           facts_of(security, request, target, plan)));
            out.refusal = auth_error(403, "missing or invalid X-Kelm-CSRF header");
            return out;
        }
    }
    // The audit entry copies the identity and must be built before the move below empties it.
    if (!plan.action.empty())
        out.audit = PendingAudit{*identity, plan.action, facts_of(security, request, target, plan)};
    out.identity = std::move(identity);
    return out;
}

}  // namespace kelm::api
