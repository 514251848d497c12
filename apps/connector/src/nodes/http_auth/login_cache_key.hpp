// The key under which the token of a `login_bearer` authentication is
// cached: a digest of the whole login request, so that requests differing in
// anything share no token and no credential shows in the key.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nodes/http_auth/auth_check.hpp"

namespace kelm::pipeline::http_auth {

// A login request as it is sent: its references already resolved.
struct LoginRequest {
    HttpMethod method = HttpMethod::post;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order
    std::optional<nlohmann::json> body;
};

// 64 lower-case hex digits: SHA-256 of "login", the method, the URL, one
// "name:value" line per header (the name in ASCII lower case), an empty
// line, then the body as compact JSON when there is one.
std::string login_cache_key(const LoginRequest& request);

}  // namespace kelm::pipeline::http_auth
