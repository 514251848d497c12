// The sign-in routes of the dashboard: which ways of signing in exist, who
// the caller is, sign-out, and the start and end of single sign-on through
// the OpenID Connect provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/request_context.hpp"
#include "http/http_message.hpp"
#include "iam/identity.hpp"
#include "iam/oidc/token_reply.hpp"

namespace kelm::api::routes {

class RouteMount;

// The label of the provider on the sign-in page: provider_name, else the
// host (and port) of the issuer.
std::string provider_label(const iam::OidcConfig& oidc);

// GET /api/auth/config: {"oidc": {...}, "token_login": bool}.
nlohmann::json auth_config_view(const iam::AuthConfig& auth);

// GET /api/auth/me: the caller as the access guard saw it.
nlohmann::json me_view(const iam::Identity& identity);

// POST /api/auth/logout: ends the session named by the cookie, whatever
// credential the request carried, and clears the cookie. Blocking.
http::Response logout_reply(const ApiSecurity& security, const std::vector<http::Header>& headers);

// GET /api/auth/oidc/login: records a pending login for the caller's address
// (`client_address`) and redirects to the provider. Blocking (discovery may
// reach the provider).
http::Response oidc_login_start(const ApiSecurity& security, const std::vector<http::Header>& headers,
                                const std::optional<std::string>& return_to, std::string client);

// GET /api/auth/oidc/callback: the end of a browser sign-in. The identity
// provider sends the browser back with a code; it is tied to the login this
// browser started, exchanged for an id_token, checked, turned into a user and
// a session, and every attempt leaves one "auth.login" audit row.
struct CallbackQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};

// Blocking (provider requests and the identity stores): run it where
// blocking work may run. Answers 404 without single sign-on, otherwise a
// no-store redirect: into the dashboard with the session cookie, or to the
// sign-in page with the refusal in `auth_error`.
http::Response oidc_callback(const ApiSecurity& security, const std::vector<http::Header>& headers,
                             const std::string& request_id, const CallbackQuery& query);

// The JSON 404 of both sign-in routes when single sign-on is off.
http::Response sso_not_configured();

// What a session keeps of the token reply: the refresh token, and with it
// the provider token's end (now + the reply's lifetime); neither without a
// refresh token.
struct ProviderRefresh {
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> token_exp;  // Unix ms
};
ProviderRefresh provider_refresh(const iam::TokenReply& reply, std::int64_t now_ms);

// The five routes; provider and store work runs on the blocking pool.
void mount_signin_routes(RouteMount& mount);

}  // namespace kelm::api::routes
