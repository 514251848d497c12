/*
 * Works out who sent a request. find_caller looks for a bearer header, then a query token on the
 * listed WebSocket paths, then the session cookie, and the first one present decides alone. Both
 * kinds of token go through resolve_token, which tries the configured token before the store; the
 * cookie goes to the session check. Token expiry and last-use times come from guard_now, so a
 * replaced clock moves both.
 */
#include "api/credentials.hpp"

#include <algorithm>

#include "api/http_util.hpp"
#include "core/hash.hpp"
#include "core/instant.hpp"
#include "core/text.hpp"
#include "iam/request_text.hpp"
#include "iam/session/session_resolve.hpp"

namespace kelm::api {
namespace {

// Browsers cannot set an Authorization header on a WebSocket, so these paths may carry the token
// in the query. The match is on the exact path.
constexpr std::string_view kWebSocketTokenPaths[] = {"/api/ws/live", "/api/ws/flow", "/api/ws/events",
                                                     "/api/ws/collab"};

// The configured token has no record in the store, so its identity is fixed: full admin rights and
// no expiry.
iam::Identity legacy_identity() {
    iam::Identity id;
    id.kind = iam::Identity::Kind::Legacy;
    id.name = "api-token";
    id.account = "api-token";
    id.role = iam::Role::Admin;
    return id;
}

std::optional<iam::Identity> resolve_named_token(const ApiSecurity& security, std::string_view token) {
    iam::IamState& state = *security.iam;
    if (!state.stores.store) return std::nullopt;
    // The lookup is by the token's SHA-256 in hex. A failed lookup and an unknown token both end
    // as no identity.
    auto found = state.stores.store->find_token_by_hash(core::sha256_hex(token));
    if (!found || !*found) return std::nullopt;
    const iam::ApiToken& record = **found;
    const std::int64_t now = guard_now(security);
    if (record.revoked_at) return std::nullopt;
    // The expiry moment itself is already too late: a token expiring at 1000 passes at 999 and is
    // refused at 1000.
    if (record.expires_at && *record.expires_at <= now) return std::nullopt;
    // A failed last-use write changes nothing for the caller.
    if (state.token_uses.should_write(record.id, now)) (void)state.stores.store->touch_token(record.id, now);
    iam::Identity id;
    id.kind = iam::Identity::Kind::Token;
    id.name = record.name;
    id.account = record.id;
    id.role = record.role;
    if (record.expires_at) id.token_expires_at = *record.expires_at;
    id.token_user = record.created_person;
    id.token_makers = state.token_makers.of(*state.stores.store, record);
    id.token_user_account = record.created_account;
    // The recorded person is preferred; the plain creator text is used only when it is not empty,
    // and otherwise created_by stays unset.
    if (record.created_person)
        id.created_by = record.created_person;
    else if (!record.created_by.empty())
        id.created_by = record.created_by;
    return id;
}

// Returns the first "token" value still percent-encoded, as a view into the query:
// "a=1&token=x%20y" skips the first pair and gives "x%20y". A bare "token" without '=' is passed
// over, while "token=" gives an empty value.
std::optional<std::string_view> query_token(std::string_view query) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == "token") return pair.substr(eq + 1);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

std::int64_t guard_now(const ApiSecurity& security) {
    return security.clock ? security.clock() : core::Instant::now().unix_millis();
}

std::optional<iam::Identity> resolve_token(const ApiSecurity& security, std::string_view token) {
    const std::string& configured = security.iam->api_token;
    // An empty configured token must never match, or an empty bearer value would become admin. The
    // constant-time comparison keeps timing from showing how much of a guess was right.
    if (!configured.empty() && core::constant_time_equal(token, configured)) return legacy_identity();
    if (token.starts_with(iam::kTokenPrefix)) return resolve_named_token(security, token);
    return std::nullopt;
}

std::optional<std::string_view> session_cookie(const std::vector<http::Header>& headers) {
    for (const auto value : find_headers(headers, "cookie")) {
        if (!is_visible_ascii(value)) continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t semi = rest.find(';');
            const std::string_view part = core::trim_unicode(rest.substr(0, semi));
            const std::size_t eq = part.find('=');
            // In "a=1; kelm_session=abc" the second part is trimmed and gives "abc". An empty
            // value is skipped and the search goes on, through later Cookie headers too.
            if (eq != std::string_view::npos && part.substr(0, eq) == "kelm_session" && eq + 1 < part.size())
                return part.substr(eq + 1);
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

namespace {

// The token of an `Authorization: Bearer` header, when there is one.
std::optional<std::string_view> bearer_token(const http::Request& request) {
    if (const auto auth = find_header(request.headers, "authorization")) {
        const std::string_view value = *auth;
        // "bearer " is 7 bytes, matched in any letter case. Another scheme counts as no token, but
        // a blank value after the prefix is an empty token, which still counts as present.
        if (is_visible_ascii(value) && value.size() >= 7 && core::eq_ignore_ascii_case(value.substr(0, 7), "bearer "))
            return core::trim_unicode(value.substr(7));
    }
    return std::nullopt;
}

}  // namespace

bool caller_is_configured_token(const ApiSecurity& security, const http::Request& request) {
    const std::string& configured = security.iam->api_token;
    const auto token = bearer_token(request);
    return token && !configured.empty() && core::constant_time_equal(*token, configured);
}

iam::SessionCheck find_caller(const ApiSecurity& security, const http::Request& request, const RawTarget& target,
                              iam::SessionRefresh refresh) {
    // A refused bearer token ends the search here; it does not fall back to the query or the
    // cookie.
    if (const auto token = bearer_token(request)) return {resolve_token(security, *token)};
    const bool socket_path = std::ranges::find(kWebSocketTokenPaths, target.path) != std::end(kWebSocketTokenPaths);
    if (socket_path && !target.query.empty()) {
        if (const auto raw = query_token(target.query))
            return {resolve_token(security, iam::decode_query_value(*raw))};
    }
    if (const auto cookie = session_cookie(request)) {
        iam::MillisClock clock;
        // The clock is handed on only when one was set; otherwise the session check receives an
        // empty one.
        if (security.clock) clock = security.clock;
        return iam::check_session(*security.iam, *cookie, refresh, clock);
    }
    return {};
}

}  // namespace kelm::api
