/*
 * Answers the sign-in routes: which sign-in ways are on, who the caller is, signing out, and the
 * start of an OpenID Connect login. The handlers take the shared security state and the identity
 * from the request's extensions, and a missing one is a 500. A login start asks the provider for
 * its endpoints, records a pending login under a random state, and sends the browser off with that
 * state in both the address and a cookie. The login and callback routes run on a pool, while the
 * others answer at once.
 */
#include "api/routes/signin.hpp"

#include <spdlog/spdlog.h>

#include "api/client_address.hpp"
#include "api/credentials.hpp"
#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "api/signin_cookies.hpp"
#include "core/base64.hpp"
#include "core/hash.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "iam/oidc/form_encode.hpp"
#include "iam/request_text.hpp"
#include "net/url_check.hpp"

namespace kelm::api::routes {
namespace {

// The provider's endpoint with the sign-in's pairs after its own query, and
// its fragment, if any, kept last.
std::string with_query(std::string_view endpoint, const std::string& pairs) {
    // The fragment is cut off first, because a query placed after # would not be sent to the
    // provider. For /auth?x=1#f and the pairs a=b the result is /auth?x=1&a=b#f.
    const auto hash = endpoint.find('#');
    const std::string_view fragment = hash == std::string_view::npos ? "" : endpoint.substr(hash);
    std::string out(endpoint.substr(0, hash));
    const auto question = out.find('?');
    // Three cases: no query gets a ?, a query with content gets an &, and an endpoint that already
    // ends in its ? gets nothing, so /auth? becomes /auth?a=b.
    if (question == std::string::npos)
        out += '?';
    else if (question + 1 != out.size())
        out += '&';
    out += pairs;
    out += fragment;
    return out;
}

const ApiSecurity* security_of(const http::Request& request) {
    // An extension that is absent and one that holds an empty reference both give null, so callers
    // need one check. The pointer is borrowed from the request's extension.
    const auto* security = request.extensions.get<ApiSecurityRef>();
    return security != nullptr && *security ? security->get() : nullptr;
}

http::Response missing_extension(std::string_view what) {
    return text_response(500, "Missing request extension: " + std::string(what));
}

std::optional<std::string> take(QueryValues& values, const char* key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // Moves the text out and leaves the key in place, so take a key once. An absent parameter is
    // nullopt, which differs from one sent empty.
    return std::move(it->second);
}

}  // namespace

std::string provider_label(const iam::OidcConfig& oidc) {
    if (oidc.provider_name) {
        // A name of nothing but white space counts as not set and falls through to the issuer.
        const std::string_view trimmed = core::trim_unicode(*oidc.provider_name);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string_view rest = oidc.issuer;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        rest = rest.substr(0, rest.find("://"));
    }
    return std::string(rest.substr(0, rest.find('/')));
}

nlohmann::json auth_config_view(const iam::AuthConfig& auth) {
    nlohmann::json oidc = {{"enabled", auth.oidc.has_value()}, {"login_url", "/api/auth/oidc/login"}};
    // The provider key is left out while OIDC is off, but login_url is sent either way.
    if (auth.oidc) oidc["provider"] = provider_label(*auth.oidc);
    return {{"oidc", std::move(oidc)}, {"token_login", auth.token_login}};
}

nlohmann::json me_view(const iam::Identity& identity) {
    nlohmann::json out = {{"kind", std::string(iam::Identity::kind_word(identity.kind))},
                          {"name", identity.name},
                          {"role", std::string(identity.role.as_str())},
                          {"mfa", identity.mfa}};
    if (identity.email) out["email"] = *identity.email;
    // The expiry goes out together with the CSRF token, so an identity without a token shows
    // neither.
    if (identity.csrf) {
        out["csrf"] = *identity.csrf;
        out["session_expires_at"] = identity.session_expires_at;
    }
    return out;
}

http::Response logout_reply(const ApiSecurity& security, const std::vector<http::Header>& headers) {
    // Worked out from the configuration and the request's headers, since the cookie that clears
    // the session needs the flag too.
    const bool secure = signout_secure_flag(security.iam->auth, headers);
    // The session the guard took: an empty cookie of that name before it
    // (planted for a narrower path) must not leave it signed in.
    if (const auto cookie = session_cookie(headers); cookie && security.iam->stores.store) {
        // The reply is the same whether or not the row could be deleted.
        (void)security.iam->stores.store->delete_session(core::sha256_hex(*cookie));
    }
    http::Response out = json_response(200, nlohmann::json{{"ok", true}});
    // An empty value with age 0 makes the browser drop the cookie. It is sent even when no session
    // was found, so signing out twice gives the same reply.
    out.add_header("set-cookie", cookie_header(kSessionCookie, "", "/", 0, secure));
    return out;
}

http::Response oidc_login_start(const ApiSecurity& security, const std::vector<http::Header>& headers,
                                const std::optional<std::string>& return_to, std::string client) {
    const auto& oidc = security.iam->oidc;
    if (!oidc) return sso_not_configured();
    const iam::AuthConfig& auth = security.iam->auth;
    const iam::OidcConfig& settings = oidc->settings();
    // This address goes both into the pending login and to the provider, because the later
    // exchange of the code has to name the same one.
    const std::string redirect_uri = oidc_redirect_uri(auth, headers);
    const bool secure = signin_secure_flag(auth, redirect_uri, headers);
    const std::string landing = normalize_return_to(return_to);
    // The log gets the whole chain of causes, while the browser is shown just the top message.
    auto unavailable = [&](const Error& error) {
        core::module_logger("kelm_loom::api::access")->warn("OIDC login could not start: {}", error.chain());
        return login_error_redirect("Single sign-on is unavailable: " + error.message, false, secure);
    };

    // Discovery comes before anything is recorded, so an unreachable provider leaves no pending
    // login behind.
    auto metadata = oidc->discover();
    if (!metadata) return unavailable(metadata.error());
    // The state ties the provider's answer to this login, the nonce ties the ID token to it, and
    // the verifier stays here until the code is exchanged. Each is drawn separately, so seeing one
    // tells nothing of the others.
    const std::string state = iam::random_token(24);
    const std::string nonce = iam::random_token(24);
    const std::string verifier = iam::random_token(32);
    const auto digest = core::sha256(verifier);
    // The S256 challenge is the base64url form of the raw digest bytes, not of their hex text. The
    // provider sees the challenge now and can check it against the verifier later.
    const std::string challenge = core::base64url_encode(std::span<const std::uint8_t>(digest));
    // Recorded before the redirect is returned, as the answer can be matched only to a state that
    // is already known. The client is moved here, its last use.
    oidc->add_pending_login(state, iam::PendingLogin{nonce, verifier, landing, redirect_uri, 0, std::move(client)});

    const std::string& endpoint = (*metadata)->authorization_endpoint;
    // The parse is just a check; with_query() works on the endpoint's text as the provider gave
    // it.
    if (auto parsed = net::parse_absolute_url(endpoint); !parsed)
        return unavailable(Error("bad authorization_endpoint").caused_by(parsed.error().message));
    std::string scope;
    // Joins with single spaces and none in front: openid and email become "openid email".
    for (const auto& s : settings.scopes) scope += (scope.empty() ? "" : " ") + s;
    const std::string pairs = iam::form_encode_pairs({{"response_type", "code"},
                                                      {"client_id", settings.client_id},
                                                      {"redirect_uri", redirect_uri},
                                                      {"scope", scope},
                                                      {"state", state},
                                                      {"nonce", nonce},
                                                      {"code_challenge", challenge},
                                                      {"code_challenge_method", "S256"}});
    http::Response out = redirect_no_store(with_query(endpoint, pairs));
    // Carries the same state as the address, so that the answer can be matched to the browser that
    // began the login. Its path limits where the browser sends it.
    out.add_header("set-cookie", cookie_header(kStateCookie, state, kStateCookiePath, kStateCookieMaxAge, secure));
    return out;
}

void mount_signin_routes(RouteMount& mount) {
    mount.on("GET", "/api/auth/config", [](RouteCall& call) {
        const ApiSecurity* security = security_of(call.request);
        if (security == nullptr) return missing_extension("ApiSecurity");
        return json_response(200, auth_config_view(security->iam->auth));
    });
    mount.on("GET", "/api/auth/me", [](RouteCall& call) {
        const auto* identity = call.request.extensions.get<iam::Identity>();
        // Answered as a server fault and not as 401, since this handler expects the identity to be
        // set before it runs.
        if (identity == nullptr) return missing_extension("Identity");
        return json_response(200, me_view(*identity));
    });
    mount.on("POST", "/api/auth/logout", [](RouteCall& call) {
        const ApiSecurity* security = security_of(call.request);
        if (security == nullptr) return missing_extension("ApiSecurity");
        return logout_reply(*security, call.request.headers);
    });
    // Both wait for the identity provider (10 s per request, up to four of
    // them for a callback): on the pool for calls to peers, so that a slow
    // provider holds no thread the credential checks need. The request and
    // its extensions live until `done`.
    mount.on("GET", "/api/auth/oidc/login", [](RouteCall& call, ReplyFn done) {
        auto values = read_query(call.query, {"return_to"});
        if (!values) return done(std::move(values.error()));
        const ApiSecurity* security = security_of(call.request);
        if (security == nullptr) return done(missing_extension("ApiSecurity"));
        answer_on_pool(
            call.state,
            [security, &headers = call.request.headers, return_to = take(*values, "return_to"),
             client = client_address(call.request, security->trusted_proxies).value_or("")]() mutable {
                return oidc_login_start(*security, headers, return_to, std::move(client));
            },
            std::move(done));
    });
    mount.on("GET", "/api/auth/oidc/callback", [](RouteCall& call, ReplyFn done) {
        auto values = read_query(call.query, {"code", "state", "error", "error_description"});
        if (!values) return done(std::move(values.error()));
        const ApiSecurity* security = security_of(call.request);
        if (security == nullptr) return done(missing_extension("ApiSecurity"));
        // Absent parameters stay nullopt, so the callback can tell a provider's error answer from
        // one with a code.
        CallbackQuery query{take(*values, "code"), take(*values, "state"), take(*values, "error"),
                            take(*values, "error_description")};
        const auto* id = call.request.extensions.get<RequestId>();
        answer_on_pool(
            call.state,
            [security, &headers = call.request.headers, request_id = id != nullptr ? id->value : std::string(),
             query = std::move(query)] { return oidc_callback(*security, headers, request_id, query); },
            std::move(done));
    });
}

}  // namespace kelm::api::routes
