// The cookies and redirects of browser sign-in: the Set-Cookie values of
// "kelm_session" and "kelm_oidc_state", cookie reading, the https hint of a
// reverse proxy, the redirect URI registered with the identity provider,
// and the no-store redirects that carry the browser through the sign-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.hpp"
#include "iam/auth_settings.hpp"

namespace kelm::api {

inline constexpr std::string_view kSessionCookie = "kelm_session";
inline constexpr std::string_view kStateCookie = "kelm_oidc_state";
inline constexpr std::string_view kStateCookiePath = "/api/auth/oidc";
inline constexpr std::int64_t kStateCookieMaxAge = 600;
inline constexpr std::string_view kCallbackPath = "/api/auth/oidc/callback";

// name=value; Path=path; Max-Age=n; HttpOnly; SameSite=Lax[; Secure].
// Nothing is escaped: callers pass fixed names and random tokens.
std::string cookie_header(std::string_view name, std::string_view value, std::string_view path, std::int64_t max_age,
                          bool secure);

// The value of the first cookie of that name over every Cookie header; a
// header holding a byte other than tab or printable ASCII is skipped whole.
std::optional<std::string> cookie_value(const std::vector<http::Header>& headers, std::string_view name);

// Whether the first X-Forwarded-Proto's first element is "https", any case.
bool forwarded_https(const std::vector<http::Header>& headers);

// auth.oidc.redirect_url when set, else scheme://Host/api/auth/oidc/callback.
std::string oidc_redirect_uri(const iam::AuthConfig& auth, const std::vector<http::Header>& headers);

// The Secure flag of the login start and the callback: auth.secure_cookie
// when set, else an https redirect URI, else the proxy's hint.
bool signin_secure_flag(const iam::AuthConfig& auth, std::string_view redirect_uri,
                        const std::vector<http::Header>& headers);
// The Secure flag of sign-out: auth.secure_cookie when set, else the hint.
bool signout_secure_flag(const iam::AuthConfig& auth, const std::vector<http::Header>& headers);

// The session cookie's Max-Age: the session lifetime, capped at the largest
// signed 64-bit number.
std::int64_t session_max_age(std::uint64_t session_ttl_secs);

// 302, empty body, cache-control no-store, and the location unless it holds
// a control character.
http::Response redirect_no_store(std::string_view location);

// A redirect to "/?auth_error=<message>", clearing the state cookie when
// asked.
http::Response login_error_redirect(std::string_view message, bool clear_state, bool secure);

// A dashboard path to land on after sign-in; anything that could leave the
// dashboard's origin or break the Location header becomes "/".
std::string normalize_return_to(const std::optional<std::string>& return_to);

}  // namespace kelm::api
