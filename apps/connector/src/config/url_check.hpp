// Reading a URL typed into the configuration as an absolute URL, for the
// settings that must name a real http(s) endpoint. The HTTP client's own
// parser decides loopback questions elsewhere; this is the syntax check.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::config {

// The scheme of `text` in lower case when the whole text is an absolute URL
// (RFC 3986); otherwise an error whose message is the parser's reason.
Result<std::string> absolute_url_scheme(std::string_view text);

}  // namespace kelm::config
