// The sign-in routes of the dashboard: which ways of signing in exist, who
// the caller is, sign-out, and the start and end of single sign-on through
// the OpenID Connect provider.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/request_context.hpp"
#include "api/router.hpp"
#include "iam/identity.hpp"

namespace kelm::api {

// The label of the provider on the sign-in page: provider_name, else the
// host (and port) of the issuer.
std::string provider_label(const config::OidcConfig& oidc);

// GET /api/auth/config: {"oidc": {...}, "token_login": bool}.
nlohmann::json auth_config_view(const config::AuthConfig& auth);

// GET /api/auth/me: the caller as the access guard saw it.
nlohmann::json me_view(const iam::Identity& identity);

// POST /api/auth/logout: ends the session named by the cookie, whatever
// credential the request carried, and clears the cookie. Blocking.
http::Response logout_reply(const ApiSecurity& security, const std::vector<http::Header>& headers);

// GET /api/auth/oidc/login: records a pending login and redirects to the
// provider. Blocking (discovery may reach the provider).
http::Response oidc_login_start(const ApiSecurity& security, const std::vector<http::Header>& headers,
                                const std::optional<std::string>& return_to);

// Mounts the five routes; `blocking` runs provider and store work.
void mount_signin_routes(Router& router, const std::function<void(std::function<void()>)>& blocking);

}  // namespace kelm::api
