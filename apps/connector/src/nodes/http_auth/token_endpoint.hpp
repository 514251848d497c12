// The exchange with a token, login or refresh endpoint: one request under the
// caller's time limit, its failures classed as retryable or not, and the
// reading of an OAuth 2.0 token reply into a cached token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "nodes/http_auth/applied_auth.hpp"
#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::http_auth {

template <class T>
using AuthResult = std::expected<T, AuthError>;

struct TokenRequest {
    net::HttpRequest request;
    std::chrono::milliseconds timeout{0};
    // Opens every message: "oauth2 token", "oauth2 jwt-bearer token", "login", "token refresh".
    std::string kind;
    // The endpoint's host, "?" without one; never its path or query.
    std::string endpoint;
    std::vector<std::string> secrets;
};

// The host of a URL for messages, "?" when it has none.
std::string endpoint_label(std::string_view url);

// Sends the request once, on a thread of its own so no shared pool is held,
// under `timeout` and with the body capped at `max_response_bytes` (both set
// on the request here), and reads the answer as JSON. Transport, size, time-out and 408/429/5xx
// failures are retryable; other statuses and invalid JSON are not.
boost::asio::awaitable<AuthResult<nlohmann::json>> fetch_token(const node_env::HttpEnv& env, TokenRequest request);

// Whole seconds from a JSON number or decimal text; none otherwise.
std::optional<std::uint64_t> json_as_u64(const nlohmann::json& value);

// `now + lifetime - min(lifetime / 10, 30 s)`, capped far below overflow.
std::chrono::steady_clock::time_point token_expiry(std::uint64_t lifetime_secs);

// An OAuth 2.0 token reply: a non-empty access_token, a Bearer (or absent)
// token_type, expires_in seconds (3600 when absent). Never retryable.
AuthResult<node_env::CachedToken> parse_token_response(const nlohmann::json& reply, std::string_view kind,
                                                       std::string_view endpoint);

// application/x-www-form-urlencoded text of the fields, in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// What a Basic header of the client-credentials grant carries after
// "Basic ": base64 of the percent-encoded id and secret, so that a colon
// inside either cannot shift the split. Masked like the secret itself, since
// a refusing endpoint may echo the header.
std::string basic_client_credential(std::string_view client_id, std::string_view client_secret);

// The token request of the client-credentials grant; `client_auth_body`
// puts the credentials in the form instead of a Basic header.
net::HttpRequest client_credentials_request(std::string_view token_url, std::string_view client_id,
                                            std::string_view client_secret, const std::optional<std::string>& scope,
                                            bool client_auth_body);

// The token request of the JWT-bearer grant: only the assertion proves the client.
net::HttpRequest jwt_bearer_request(std::string_view token_url, std::string_view assertion);

// `client_auth` trimmed equals "body" ignoring ASCII case.
bool client_auth_is_body(const std::optional<std::string>& client_auth);

}  // namespace kelm::pipeline::http_auth
