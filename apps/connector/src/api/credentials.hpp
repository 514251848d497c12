// Who is calling a guarded route: the first credential source the request
// carries (a bearer header, a WebSocket query token, the session cookie)
// decides, and an unusable one is final. Named tokens and sessions are read
// from auth.db, so this runs where blocking work may run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/raw_target.hpp"
#include "api/request_context.hpp"
#include "http/http_message.hpp"
#include "iam/identity.hpp"
#include "iam/session/session_resolve.hpp"

namespace kelm::api {

// The configured API token (constant time), else a live "klx_" named token
// looked up by its SHA-256; a use is written back at most once a minute per
// token.
std::optional<iam::Identity> resolve_token(const ApiSecurity& security, std::string_view token);

// Whether the request's caller is the configured API token, which is
// compared in memory; every other caller (a named token, a session) is
// found in auth.db.
bool caller_is_configured_token(const ApiSecurity& security, const http::Request& request);

// The caller of a guarded request, or none (the guard answers 401); with the
// refresh deferred, a session due for one is reported due instead.
iam::SessionCheck find_caller(const ApiSecurity& security, const http::Request& request, const RawTarget& target,
                              iam::SessionRefresh refresh = iam::SessionRefresh::Allowed);

// The value of the first non-empty "kelm_session" cookie, if any; sign-out
// reads the one the guard signed the caller in with.
std::optional<std::string_view> session_cookie(const std::vector<http::Header>& headers);
inline std::optional<std::string_view> session_cookie(const http::Request& request) {
    return session_cookie(request.headers);
}

// Unix milliseconds by the security record's clock.
std::int64_t guard_now(const ApiSecurity& security);

}  // namespace kelm::api
