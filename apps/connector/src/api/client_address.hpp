// The client address an audit row records: the connection's peer, unless
// that peer is a configured trusted proxy, in which case the forwarding
// headers it adds name the client. Untrusted peers cannot choose what the
// audit log says about them.
#pragma once

#include <optional>
#include <string>

#include "core/ip_block.hpp"
#include "http/http_message.hpp"

namespace kelm::api {

// Without trusted proxies, or from any other peer: the peer address. From a
// trusted proxy: the right-most X-Forwarded-For entry that is not itself a
// trusted proxy; without that header the first X-Real-IP item; without
// either the peer. A chosen entry must be 1 to 64 bytes of visible ASCII,
// and an unreadable X-Forwarded-For gives no address.
std::optional<std::string> client_address(const http::Request& request, const core::IpBlockList& trusted_proxies);

}  // namespace kelm::api
