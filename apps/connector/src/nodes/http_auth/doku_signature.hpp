// The DOKU request signature: a four- or five-line text naming the client,
// the request id and time, the target path and (with a body) the body's
// digest, signed with HMAC-SHA-256. Outbound calls sign with it; the inbound
// notification check rebuilds the same text from the caller's headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kelm::pipeline::http_auth {

// "Client-Id:<id>\nRequest-Id:<id>\nRequest-Timestamp:<ts>\nRequest-Target:<target>",
// then "\nDigest:<base64 SHA-256 of the body>" when a body is given (an empty
// one too). Values go in as they are.
std::string doku_string_to_sign(std::string_view client_id, std::string_view request_id,
                                std::string_view request_timestamp, std::string_view request_target,
                                std::optional<std::string_view> body);

// "HMACSHA256=" and the padded base64 of HMAC-SHA-256 over `string_to_sign`.
std::string doku_signature(std::string_view secret_key, std::string_view string_to_sign);

// The four headers of an outbound request, in sending order: Client-Id,
// Request-Id, Request-Timestamp, Signature. The target is the URL's path; an
// empty body signs as none.
Result<std::vector<std::pair<std::string, std::string>>> doku_headers(
    std::string_view client_id, std::string_view secret_key, std::string_view request_id,
    std::string_view request_timestamp, std::string_view url, const std::optional<std::string>& body);

}  // namespace kelm::pipeline::http_auth
