// The access checks every request passes before its handler, in a fixed
// order: webhook and public-mock passes, Host and Origin checks, the route
// rule, then the caller's credential and role. Until the identity store is
// in place the configured API token is the only credential.
#pragma once

#include <optional>
#include <string_view>

#include "api/raw_target.hpp"
#include "api/request_context.hpp"
#include "http/http_message.hpp"
#include "iam/identity.hpp"

namespace kelm::api {

struct GuardOutcome {
    // Set: answer with this; the request goes no further.
    std::optional<http::Response> refusal;
    // The authenticated caller, on guarded paths that needed one.
    std::optional<iam::Identity> identity;
};

GuardOutcome access_check(const ApiSecurity& security, const http::Request& request, const RawTarget& target);

// The host of a Host value or URL authority: cut at the first '/'; the text
// inside brackets; a trailing ":digits" removed when it is the only ':'.
std::string_view authority_host(std::string_view text);

// Whether the bind address names this machine only: "localhost", 127.x.y.z
// or ::1, brackets allowed.
bool is_loopback_bind(std::string_view bind_addr);

}  // namespace kelm::api
