// The loopback exception for single sign-on addresses: plain HTTP is
// accepted only for an identity provider on this machine.
#pragma once

#include <string_view>

namespace kelm::net {

// True for "http://" (lower case) URLs whose host is localhost (any case),
// 127.0.0.1 or [::1]. The host is found by a small text rule and must also
// be the host libcurl, which makes the requests, connects to, with no user
// information in front of it: "http://[::1]@evil.example/" is not local.
bool is_local_http_url(std::string_view url);

}  // namespace kelm::net
