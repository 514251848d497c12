// Turns an endpoint URL from the configuration into a text that can be shown
// or logged: user information, secret-looking query values and path segments
// become the mask word; scheme, host, port and everything else stay as
// written so that an operator still recognises the endpoint.
#pragma once

#include <string>
#include <string_view>

namespace kelm::privacy {

// No URL parser is involved and nothing is decoded: the text is split at
// "://", the authority's last "@", "?", "&", "=" and "/". A text without
// "://" comes back unchanged. After a "#", pairs are masked as in the query
// and the other pieces as path segments (without the last-segment rule).
std::string redact_url(std::string_view url, bool mask_last_segment);

}  // namespace kelm::privacy
