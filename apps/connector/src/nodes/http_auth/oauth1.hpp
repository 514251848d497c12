// OAuth 1.0a request signing with HMAC-SHA256 and a pre-issued access token
// (token-based authentication): one Authorization value per request, over the
// method, the URL and its query; the body is never signed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::pipeline::http_auth {

struct Oauth1Params {
    std::string_view realm;
    std::string_view consumer_key;
    std::string_view consumer_secret;
    std::string_view token_id;
    std::string_view token_secret;
    std::string_view method;
    std::string_view url;
    std::string_view timestamp;
    std::string_view nonce;
};

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper case).
std::string oauth_percent_encode(std::string_view text);

// The whole Authorization value: OAuth realm="R", oauth_consumer_key="K", ...,
// oauth_signature="S". Fails only for a realm holding a double quote or a
// line break (or a URL that does not parse).
Result<std::string> oauth1_tba_header(const Oauth1Params& params);

}  // namespace kelm::pipeline::http_auth
