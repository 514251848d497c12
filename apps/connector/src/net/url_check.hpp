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

// A URL as the HTTP client reads it, for same-origin checks: the whole text
// written back, and the origin parts with a missing port filled in by the
// scheme's default ("443" for https).
struct UrlOrigin {
    std::string url;
    std::string scheme;  // lower case
    std::string host;    // lower case; empty when the scheme has none
    std::string port;    // empty when the scheme has no default
    bool same_origin(const UrlOrigin& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

// `reference` resolved against the absolute `base` (an absolute reference
// stays, an absolute path replaces the path, a relative one its last
// segment); the error is the parser's reason.
Result<UrlOrigin> resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace kelm::net
