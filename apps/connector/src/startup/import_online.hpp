// The online deploy of `import`: the layout handed to a running instance
// over its own HTTP API with the user's token, one request at a time. The
// target checks, records and deploys; what it accepted before a failure
// stays there.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "net/http_client.hpp"
#include "release/versions/defs.hpp"

namespace kelm::startup {

struct OnlineAnswer {
    int status = 0;
    std::string text;
    // Null when the body is not JSON.
    nlohmann::json body;
};

// The base URL and the path joined, with the token and, for a body, the
// JSON content type.
net::HttpRequest build_request(std::string_view base, const std::string& token, std::string method,
                               std::string_view path, std::optional<std::string> json_body = std::nullopt);

// The answer, or "{method} {url}: {failure}".
Result<OnlineAnswer> send_request(const net::HttpClient& client, const net::HttpRequest& request);

// "{what}: HTTP {status}: {detail}": the body's string `error`, else the
// first 300 characters of its text.
std::string http_failure(std::string_view what, int status, const nlohmann::json& body, std::string_view text);

// One name as a single path segment: unreserved characters as they are,
// every other byte percent-encoded, so a name cannot reach another route.
std::string path_segment(std::string_view name);

// The target's warnings and errors go to `err`, the closing line to `out`.
// The client is made for this call: 60 s per request, redirects never
// followed, so the token goes to no other address.
Result<void> import_online(const std::string& url, const std::string& token, const release::versions::Defs& defs,
                           const pipeline::model::FlowDoc& flow, const std::optional<std::string>& message,
                           const std::string& summary, std::ostream& out, std::ostream& err);

// The warning before a token goes out over plain HTTP to another machine;
// none for https or a loopback address.
std::optional<std::string> plain_http_warning(std::string_view url);

}  // namespace kelm::startup
