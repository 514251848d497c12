// URL syntax as the outbound HTTP client (libcurl) reads it, for settings
// that name an address the service will call.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::net {

struct UrlParts {
    std::string scheme;  // lower case
    // For http and https, as the client connects to it: numeric and short
    // IPv4 forms in dotted decimal, percent-encoding decoded, an IPv6
    // address in brackets, letter case as written. Empty for other schemes.
    std::string host;
    // For http and https, the whole URL as the client writes it back. A
    // check that judged `host` must hand on this text, not the one it was
    // given: the two can name different hosts to another parser.
    std::string url;
    bool has_userinfo = false;  // a user name, password or login options before the host
    bool operator==(const UrlParts&) const = default;
};

// Parses an absolute URL (white space around it ignored); the error is the
// parser's reason. Only http and https URLs are parsed past their scheme.
Result<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace kelm::net
