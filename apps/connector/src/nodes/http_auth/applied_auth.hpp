// What authenticating one outbound request yields: the header values to add,
// the secrets to mask in every message about the request, and for token
// kinds which cached token was used, so a 401 can drop exactly that token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::pipeline::http_auth {

// A failed authentication. `retryable`: a later attempt may succeed, so the
// node's retry rules apply rather than a plain failure.
struct AuthError {
    std::string message;
    bool retryable = false;
    bool operator==(const AuthError&) const = default;
};

// The token a token kind used, by its cache key. `fresh`: fetched during this
// call rather than taken from the cache.
struct TokenUse {
    std::string cache_key;
    std::string token;
    bool fresh = false;
    bool operator==(const TokenUse&) const = default;
};

struct AppliedAuth {
    // Extra headers, in sending order (only doku fills them).
    std::vector<std::pair<std::string, std::string>> headers;
    // Values to mask in every message about this request.
    std::vector<std::string> secrets;
    // The Authorization value; none for doku.
    std::optional<std::string> authorization;
    // Only for oauth2_client_credentials, oauth2_jwt_bearer and login_bearer.
    std::optional<TokenUse> token_use;
};

// `message` with every occurrence of each secret of at least four bytes
// replaced by "***", secrets taken in order; shorter ones stay visible.
std::string mask_value(std::string_view message, const std::vector<std::string>& secrets);

// The result of a token kind: "Bearer <token>", the token appended to `secrets`.
AppliedAuth bearer_header(std::string token, std::string cache_key, bool fresh, std::vector<std::string> secrets);

}  // namespace kelm::pipeline::http_auth
