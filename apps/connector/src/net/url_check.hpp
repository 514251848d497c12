// URL syntax as the outbound HTTP client (libcurl) reads it, for settings
// that name an address the service will call.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::net {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;
    bool operator==(const UrlParts&) const = default;
};

// Parses an absolute URL; the error is the parser's reason.
Result<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace kelm::net
