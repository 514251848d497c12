// The login request of `login_bearer` authentication: templates rendered with
// their references (every inserted value recorded for masking), the login and
// refresh requests, and the token read out of the JSON answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "nodes/http_auth/auth_check.hpp"
#include "nodes/http_auth/auth_spec.hpp"
#include "nodes/http_auth/login_cache_key.hpp"
#include "nodes/http_auth/token_endpoint.hpp"
#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::http_auth {

// How `${...}` references in an auth block name their setting in errors.
inline constexpr std::string_view kAuthSettingLabel = "http auth";

// A login block with every template rendered.
struct ResolvedLogin {
    LoginRequest login;  // method, URL, headers in name order, body
    std::optional<std::string> refresh_url;
    HttpMethod refresh_method = HttpMethod::get;
    std::string token_path;
    std::optional<std::string> lifetime_path;
    std::optional<std::string> refresh_token_path;
    std::optional<std::uint64_t> ttl_secs;
    std::vector<std::string> secrets;
};

// Each `${...}` of `text` replaced by its expansion; a value of four bytes or
// more is appended to `secrets` (its JSON-escaped form first, when that differs).
Result<std::string> render_login_template(std::string_view text, const node_env::HttpEnv& env,
                                          std::vector<std::string>& secrets);

// The same shape with every string rendered; the first error ends the walk.
Result<nlohmann::json> render_login_body(const nlohmann::json& value, const node_env::HttpEnv& env,
                                         std::vector<std::string>& secrets);

// The value at a dotted path ("$." or "$" first allowed, empty segments
// skipped, array positions in decimal), or none.
const nlohmann::json* json_path_get(const nlohmann::json& value, std::string_view path);

// Renders the block in its fixed order; the first failure wins.
Result<ResolvedLogin> resolve_login(const LoginBearer& settings, const node_env::HttpEnv& env);

// The token, lifetime and refresh token of a login or refresh answer;
// `previous_refresh` is kept when a refresh answer carries no new one.
AuthResult<node_env::CachedToken> read_login_token(const nlohmann::json& answer, const ResolvedLogin& login,
                                                   std::string_view host,
                                                   const std::optional<std::string>& previous_refresh);

// The requests as sent; a header value with a control character fails.
Result<net::HttpRequest> login_http_request(const ResolvedLogin& login);
Result<net::HttpRequest> refresh_http_request(const ResolvedLogin& login, std::string_view refresh_token);

}  // namespace kelm::pipeline::http_auth
