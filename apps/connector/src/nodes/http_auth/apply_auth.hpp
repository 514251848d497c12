// Authenticating one outbound request of an http or soap node. The node
// calls `apply_auth` just before sending, adds what it returns (Authorization
// and extra headers, sent as sensitive) and masks its messages with the
// returned secrets. For the token kinds, a 401 answer to a request made with
// a cached token (`token_use->fresh == false`) is handled once:
//
//   auto applied = co_await apply_auth(timeout, auth, env, "POST", url, body);
//   ... send; on 401 with applied->token_use && !applied->token_use->fresh:
//   co_await forget_token_after_401(env, *applied->token_use, timeout);
//   applied = co_await apply_auth(...);  // then send once more, never again
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nodes/http_auth/applied_auth.hpp"
#include "nodes/http_auth/auth_spec.hpp"
#include "nodes/http_auth/jwt_signer.hpp"
#include "nodes/http_auth/token_endpoint.hpp"
#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::http_auth {

// Token cache keys, lines joined by "\n": token URL, client id, scope (an
// empty line without one).
std::string client_credentials_cache_key(std::string_view token_url, std::string_view client_id,
                                         const std::optional<std::string>& scope);
// "jwt", token URL, client id, key id, algorithm name, scopes joined by a blank.
std::string jwt_cache_key(std::string_view token_url, std::string_view client_id, std::string_view key_id,
                          JwtAlgorithm algorithm, const std::vector<std::string>& scopes);

// `timeout` also bounds token, login and refresh requests. `url` is the
// request URL exactly as it will be sent; `body` none or the exact bytes.
// Every argument must outlive the awaited call.
boost::asio::awaitable<AuthResult<AppliedAuth>> apply_auth(std::chrono::milliseconds timeout, const AuthSpec& auth,
                                                           const node_env::HttpEnv& env, std::string_view method,
                                                           std::string_view url,
                                                           const std::optional<std::string>& body);

// After a 401 to a request made with a cached token: when the slot still
// holds that very token it is dropped, or only expired when it carries a
// refresh token (so the next call refreshes); a token renewed meanwhile is
// left alone. A token fetched during the failed call is not touched.
// Waits for the token's slot at most `timeout`.
boost::asio::awaitable<void> forget_token_after_401(const node_env::HttpEnv& env, const TokenUse& used,
                                                    std::chrono::milliseconds timeout);

}  // namespace kelm::pipeline::http_auth
