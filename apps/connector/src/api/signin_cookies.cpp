/*
 * Builds and reads the header text that browser sign-in rests on: cookies, the provider's callback
 * address and the redirects. The functions keep no state and work from their arguments, so callers
 * may use them in any order. Header text from the request has to pass is_visible_ascii before its
 * content is used. The proxy's scheme hint feeds both the callback address and the Secure flags,
 * and a configured value is consulted before it. The login error redirect is the plain no-store
 * redirect with a query and, on request, a cookie-clearing header.
 */
#include "api/signin_cookies.hpp"

#include <limits>

#include "api/http_util.hpp"
#include "core/text.hpp"
#include "iam/oidc/form_encode.hpp"

namespace kelm::api {
namespace {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string cookie_header(std::string_view name, std::string_view value, std::string_view path, std::int64_t max_age,
                          bool secure) {
    std::string out;
    out.append(name).append("=").append(value).append("; Path=").append(path);
    out.append("; Max-Age=").append(std::to_string(max_age)).append("; HttpOnly; SameSite=Lax");
    if (secure) out += "; Secure";
    return out;
}

std::optional<std::string> cookie_value(const std::vector<http::Header>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (!http::header_name_equals(header.name, "cookie") || !is_visible_ascii(header.value)) continue;
        std::string_view rest = header.value;
        while (true) {
            const auto semi = rest.find(';');
            // On the last piece semi is npos and substr takes the rest of the text. Blanks are cut
            // around the whole piece, not around the "=", so "kelm_session =abc" keeps its blank
            // in the name and does not match.
            const std::string_view piece = trim_blanks(rest.substr(0, semi));
            if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name)
                return std::string(piece.substr(eq + 1));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

bool forwarded_https(const std::vector<http::Header>& headers) {
    const auto proto = find_header(headers, "x-forwarded-proto");
    if (!proto || !is_visible_ascii(*proto)) return false;
    // A header without a comma gives npos, so the whole value is compared. " https , http" is cut
    // to " https " and trimmed to "https".
    return core::eq_ignore_ascii_case(trim_blanks(proto->substr(0, proto->find(','))), "https");
}

std::string oidc_redirect_uri(const iam::AuthConfig& auth, const std::vector<http::Header>& headers) {
    if (auth.oidc && auth.oidc->redirect_url) return *auth.oidc->redirect_url;
    const auto host = find_header(headers, "host");
    std::string out = forwarded_https(headers) ? "https://" : "http://";
    // No real host name and port is longer: a longer Host is a caller's
    // text, which each anonymous login start would keep for ten minutes.
    constexpr std::size_t kLongestHost = 255 + 1 + 5;
    // The limit adds up to 261 bytes, and a Host of exactly that size still passes.
    const bool usable = host && host->size() <= kLongestHost && is_visible_ascii(*host);
    out += usable ? std::string(*host) : std::string("localhost");
    out += kCallbackPath;
    return out;
}

bool signin_secure_flag(const iam::AuthConfig& auth, std::string_view redirect_uri,
                        const std::vector<http::Header>& headers) {
    // This tests whether the setting is present, so a configured false is returned as it stands.
    if (auth.secure_cookie) return *auth.secure_cookie;
    return redirect_uri.starts_with("https://") || forwarded_https(headers);
}

bool signout_secure_flag(const iam::AuthConfig& auth, const std::vector<http::Header>& headers) {
    if (auth.secure_cookie) return *auth.secure_cookie;
    return forwarded_https(headers);
}

std::int64_t session_max_age(std::uint64_t session_ttl_secs) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The cap comes before the cast: UINT64_MAX cast directly would become -1, and a Max-Age below
    // 1 expires the cookie at once.
    return static_cast<std::int64_t>(session_ttl_secs > kMax ? kMax : session_ttl_secs);
}

http::Response redirect_no_store(std::string_view location) {
    http::Response reply;
    reply.status = 302;
    if (is_header_value(location)) reply.add_header("location", std::string(location));
    reply.add_header("cache-control", "no-store");
    return reply;
}

http::Response login_error_redirect(std::string_view message, bool clear_state, bool secure) {
    http::Response reply = redirect_no_store("/?" + iam::form_encode("auth_error") + "=" + iam::form_encode(message));
    // A browser replaces a cookie when name and path match, so the path must be the one the cookie
    // was set with.
    if (clear_state) reply.add_header("set-cookie", cookie_header(kStateCookie, "", kStateCookiePath, 0, secure));
    return reply;
}

std::string normalize_return_to(const std::optional<std::string>& return_to) {
    // The empty check must stay ahead of front(), which is undefined on an empty string.
    if (!return_to || return_to->empty() || return_to->front() != '/') return "/";
    const std::string& path = *return_to;
    if (path != "/" && path.starts_with("//")) return "/";
    // Browsers read a backslash as a slash, so "/\host" would act like "//host".
    if (path.find('\\') != std::string::npos || path.size() > 512) return "/";
    if (core::first_control_code(path)) return "/";
    return path;
}

}  // namespace kelm::api
