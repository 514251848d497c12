#include "api/access_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "api/http_util.hpp"
#include "api/route_table.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "iam/request_text.hpp"
#include "iam/route_rule.hpp"

namespace kelm::api {
namespace {

constexpr std::string_view kWebSocketTokenPaths[] = {"/api/ws/live", "/api/ws/flow", "/api/ws/events",
                                                     "/api/ws/collab"};

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The text after the first "://", or the whole text when there is none.
std::string_view after_scheme(std::string_view origin, bool empty_without_scheme) {
    const std::size_t at = origin.find("://");
    if (at == std::string_view::npos) return empty_without_scheme ? std::string_view() : origin;
    return origin.substr(at + 3);
}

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
    return core::eq_ignore_ascii_case(after_scheme(origin, true), *host);
}

// Same time for every pair of equal length; different lengths differ.
bool token_matches(std::string_view presented, std::string_view configured) {
    return core::constant_time_equal(presented, configured);
}

std::optional<iam::Identity> resolve_token(const ApiSecurity& security, std::string_view token) {
    if (security.iam->api_token.empty() || !token_matches(token, security.iam->api_token)) return std::nullopt;
    iam::Identity id;
    id.kind = iam::Identity::Kind::Legacy;
    id.name = "api-token";
    id.role = iam::Role::Admin;
    return id;
}

// First credential source present wins; an unusable one is final.
std::optional<iam::Identity> find_identity(const ApiSecurity& security, const http::Request& request,
                                           const RawTarget& target) {
    if (const auto auth = find_header(request.headers, "authorization")) {
        const std::string_view value = *auth;
        if (is_visible_ascii(value) && value.size() >= 7 && core::eq_ignore_ascii_case(value.substr(0, 7), "bearer "))
            return resolve_token(security, core::trim_unicode(value.substr(7)));
    }
    const bool socket_path = std::find(std::begin(kWebSocketTokenPaths), std::end(kWebSocketTokenPaths), target.path) !=
                             std::end(kWebSocketTokenPaths);
    if (socket_path && !target.query.empty()) {
        std::string_view rest = target.query;
        while (true) {
            const std::size_t amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            const std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == "token")
                return resolve_token(security, iam::decode_query_value(pair.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    // Browser sessions need the identity store; until it is in place a
    // session cookie identifies nobody.
    return std::nullopt;
}

}  // namespace

std::string_view authority_host(std::string_view text) {
    text = text.substr(0, text.find('/'));
    if (text.starts_with('[')) {
        text.remove_prefix(1);
        return text.substr(0, text.find(']'));
    }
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
    const std::string text(bind_addr);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

GuardOutcome access_check(const ApiSecurity& security, const http::Request& request, const RawTarget& target) {
    const std::string_view path = target.path;
    const std::string_view method = request.method;

    // Webhooks authenticate by their signature, in their handler.
    if (method == "POST" && path.starts_with("/api/hooks/")) {
        const std::string_view name = path.substr(11);
        if (!name.empty() && name.find('/') == std::string_view::npos) return {};
    }
    if (path.starts_with("/mock/")) {
        std::string_view name = path.substr(6);
        name = name.substr(0, name.find('/'));
        if (!name.empty() && security.is_public_mock && security.is_public_mock(name)) return {};
    }

    const bool guarded = is_auth_path(path);
    const auto origin = find_header(request.headers, "origin");
    // An absolute-form target names the host itself; the Host header is
    // then ignored, as HTTP/1.1 requires.
    std::optional<std::string_view> host = find_header(request.headers, "host");
    if (target.authority) host = target.authority;
    if (guarded || origin) {
        if (is_loopback_bind(security.bind_addr)) {
            if (!host || !is_visible_ascii(*host) || !host_allowed(security, *host))
                return {auth_error(403, "forbidden host"), std::nullopt};
        }
        if (origin && !origin_allowed(security, *origin, host))
            return {auth_error(403, "forbidden origin"), std::nullopt};
    }
    if (!guarded) return {};

    const auto rule = iam::RouteRule::lookup(method, path);
    if (rule && rule->is_public()) return {};
    const iam::Role required = rule ? *rule->min_role : iam::Role(iam::Role::Admin);

    auto identity = find_identity(security, request, target);
    if (!identity) return {auth_error(401, "unauthorized"), std::nullopt};
    if (identity->role < required) {
        const std::string required_word(required.as_str());
        const std::string role_word(identity->role.as_str());
        return {json_response(403, nlohmann::json{{"error", "this action requires the " + required_word +
                                                                " role (you are " + role_word + ")"},
                                                  {"required_role", required_word},
                                                  {"role", role_word}}),
                std::nullopt};
    }
    return {std::nullopt, std::move(identity)};
}

}  // namespace kelm::api
