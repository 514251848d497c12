// The end of a browser sign-in: the identity provider sends the browser back
// here with a code; it is tied to the login this browser started, exchanged
// for an id_token, checked, turned into a user and a session, and every
// attempt leaves one "auth.login" audit row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/request_context.hpp"
#include "http/http_message.hpp"

namespace kelm::api {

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

// The provider's refresh data from a token reply: the refresh token when it
// is a string, and the provider token's end (now + expires_in clamped to
// 30..86400 s, 3600 when missing or unreadable).
struct ProviderRefresh {
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> token_exp;  // Unix ms
};
ProviderRefresh provider_refresh(const nlohmann::json& token_reply, std::int64_t now_ms);

}  // namespace kelm::api
