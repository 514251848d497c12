// The parts of an outbound request URL that signatures cover, read the way
// the URL parser serialises them (percent-encoded bytes stay encoded).
// Bytes the HTTP client sends unescaped although RFC 3986 refuses them
// ({ } | [ ] ^ " and the like) do not stop the reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/system_random.hpp"

namespace kelm::pipeline::http_auth {

struct RequestUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case
    // Only when the URL carries a port other than the scheme's default.
    std::optional<std::string> port;
    // As it is sent: escapes kept, none added; "/" when the URL has none.
    std::string path;
    // Without '?'; empty when there is none. Bytes sent unescaped appear
    // here as %XX, which decodes to the same bytes.
    std::string query;
};

// Fails with the parser's reason for a text that is no absolute URL.
Result<RequestUrl> parse_request_url(std::string_view url);

using core::system_random_bytes;
using core::uuid_v4_string;

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ", whole seconds.
std::string utc_timestamp_text();

// A copy of `text` without leading and trailing white space.
std::string trimmed_string(std::string_view text);

}  // namespace kelm::pipeline::http_auth
