// The sign-in cookies and redirects: Set-Cookie values, cookie reading, the
// proxy's https hint, the redirect URI, the Secure flag, the no-store
// redirects and the landing path after sign-in.
#include "api/signin_cookies.hpp"

#include <gtest/gtest.h>

#include "api/http_util.hpp"

namespace kelm::api {
namespace {

using Headers = std::vector<http::Header>;

std::string header_or_none(const http::Response& r, std::string_view name) {
    auto h = find_header(r.headers, name);
    return h ? std::string(*h) : std::string("<none>");
}

TEST(SigninCookies, CookieHeader) {
    EXPECT_EQ(cookie_header("kelm_session", "abc", "/", 28800, false),
              "kelm_session=abc; Path=/; Max-Age=28800; HttpOnly; SameSite=Lax");
    EXPECT_EQ(cookie_header("kelm_session", "abc", "/", 28800, true),
              "kelm_session=abc; Path=/; Max-Age=28800; HttpOnly; SameSite=Lax; Secure");
    // The form that clears a cookie: empty value and Max-Age=0, with the name and path of the
    // cookie being cleared.
    EXPECT_EQ(cookie_header(kStateCookie, "", kStateCookiePath, 0, false),
              "kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax");
    // A negative age is written out as given; cookie_header neither clamps nor rejects it.
    EXPECT_EQ(cookie_header("c", "v", "/", -5, false), "c=v; Path=/; Max-Age=-5; HttpOnly; SameSite=Lax");
    EXPECT_EQ(session_max_age(28800), 28800);
    // The unsigned maximum does not fit the signed result and must come back as the cap, not as
    // -1.
    EXPECT_EQ(session_max_age(UINT64_MAX), INT64_MAX);
}

TEST(SigninCookies, CookieValue) {
    struct Case {
        const char* name;
        Headers headers;
        // nullopt means no cookie matched, which the "empty value" row keeps apart from a cookie
        // that is present with "" as its value.
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"second Cookie header", {{"Cookie", "a=1"}, {"cookie", "kelm_session=abc"}}, "abc"},
        {"after other cookies and spaces", {{"Cookie", "a=1;   kelm_session=abc  "}}, "abc"},
        {"value keeps further equals signs", {{"Cookie", "kelm_session=abc=def"}}, "abc=def"},
        {"name is case-sensitive", {{"Cookie", "Kelm_session=abc"}}, std::nullopt},
        {"piece without equals sign", {{"Cookie", "kelm_session"}}, std::nullopt},
        {"first match wins", {{"Cookie", "kelm_session=one; kelm_session=two"}}, "one"},
        {"empty value", {{"Cookie", "kelm_session="}}, ""},
        {"tab is trimmed", {{"Cookie", "a=1;\tkelm_session=t"}}, "t"},
        {"no Cookie header", {{"Host", "x"}}, std::nullopt},
        {"header with a byte above 0x7E is skipped whole", {{"Cookie", "a=\xC3\xA9; kelm_session=abc"}}, std::nullopt},
        {"a skipped header does not hide a later one",
         {{"Cookie", "a=\x7F; kelm_session=bad"}, {"Cookie", "kelm_session=good"}},
         "good"},
        {"no trimming inside the name", {{"Cookie", "kelm_session =abc"}}, std::nullopt},
    };
    // The rows hold cookies of other names and spellings too, but the name looked up stays
    // "kelm_session". The row's name is printed on failure.
    for (const auto& c : cases) EXPECT_EQ(cookie_value(c.headers, "kelm_session"), c.want) << c.name;
}

TEST(SigninCookies, ForwardedHttps) {
    struct Case {
        Headers headers;
        bool want;
    };
    const std::vector<Case> cases = {
        {{{"X-Forwarded-Proto", "HTTPS"}}, true},
        {{{"X-Forwarded-Proto", " https , http"}}, true},
        {{{"X-Forwarded-Proto", "http, https"}}, false},
        {{}, false},
        {{{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", "https"}}, false},
        {{{"x-forwarded-proto", "https\x01"}}, false},
        {{{"X-Forwarded-Proto", "httpsx"}}, false},
    };
    // The rows have no names, so the index identifies a failing one. Index 4 shows that a second
    // header is not consulted: the first says "http" and settles the answer although the next says
    // "https".
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(forwarded_https(cases[i].headers), cases[i].want) << i;
}

TEST(SigninCookies, RedirectUriAndSecureFlag) {
    struct Case {
        const char* name;
        // When set, this is expected back unchanged as the URI, whatever Host the request carries.
        std::optional<std::string> redirect_url;
        std::optional<bool> secure_cookie;
        Headers headers;
        std::string uri;
        // Sign-in and sign-out are listed apart because they can differ: with a configured https
        // redirect and no proxy header, sign-in is Secure through the URI while sign-out, which is
        // not given a URI, is not.
        bool signin_secure;
        bool signout_secure;
    };
    const std::vector<Case> cases = {
        {"proxy says https, host with port",
         std::nullopt,
         std::nullopt,
         {{"Host", "kelm.example:8443"}, {"X-Forwarded-Proto", "https"}},
         "https://kelm.example:8443/api/auth/oidc/callback",
         true,
         true},
        {"no Host header", std::nullopt, std::nullopt, {}, "http://localhost/api/auth/oidc/callback", false, false},
        {"Host with a control byte",
         std::nullopt,
         std::nullopt,
         {{"Host", "a\rb"}},
         "http://localhost/api/auth/oidc/callback",
         false,
         false},
        {"Host of the longest name and port",
         std::nullopt,
         std::nullopt,
         {{"Host", std::string(255, 'h') + ":65535"}},
         "http://" + std::string(255, 'h') + ":65535/api/auth/oidc/callback",
         false,
         false},
        {"Host longer than a name and port",
         std::nullopt,
         std::nullopt,
         {{"Host", "localhost:" + std::string(60'000, '0')}},
         "http://localhost/api/auth/oidc/callback",
         false,
         false},
        {"configured https redirect",
         "https://kelm.example/cb",
         std::nullopt,
         {{"Host", "x"}},
         "https://kelm.example/cb",
         true,
         false},
        {"capitals fall back to the proxy hint",
         "HTTPS://kelm.example/cb",
         std::nullopt,
         {},
         "HTTPS://kelm.example/cb",
         false,
         false},
        {"capitals with the proxy hint",
         "HTTPS://kelm.example/cb",
         std::nullopt,
         {{"X-Forwarded-Proto", "https"}},
         "HTTPS://kelm.example/cb",
         true,
         true},
        {"secure_cookie false wins over https",
         "https://kelm.example/cb",
         false,
         {{"X-Forwarded-Proto", "https"}},
         "https://kelm.example/cb",
         false,
         false},
        {"secure_cookie true wins over http",
         std::nullopt,
         true,
         {{"Host", "h"}},
         "http://h/api/auth/oidc/callback",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        iam::AuthConfig auth;
        // The section exists in each row, even where redirect_url is empty. Those rows therefore
        // reach the fallback to Host through the inner check of oidc_redirect_uri, not through a
        // missing section.
        auth.oidc = iam::OidcConfig{};
        auth.oidc->redirect_url = c.redirect_url;
        auth.secure_cookie = c.secure_cookie;
        const std::string uri = oidc_redirect_uri(auth, c.headers);
        EXPECT_EQ(uri, c.uri);
        // The flag is computed from the URI just built, so a scheme that came from the proxy
        // header counts here as well as one from the configuration.
        EXPECT_EQ(signin_secure_flag(auth, uri, c.headers), c.signin_secure);
        EXPECT_EQ(signout_secure_flag(auth, c.headers), c.signout_secure);
    }
}

TEST(SigninCookies, Redirects) {
    const auto plain = redirect_no_store("/flows?id=7");
    EXPECT_EQ(plain.status, 302);
    EXPECT_EQ(plain.body, "");
    EXPECT_EQ(header_or_none(plain, "location"), "/flows?id=7");
    EXPECT_EQ(header_or_none(plain, "cache-control"), "no-store");

    // The explicit length 4 keeps the NUL byte inside the second string; built from the literal
    // alone it would end at "/a". In each case the location is dropped, while the status and
    // cache-control stay.
    for (const std::string& bad : std::vector<std::string>{"/a\nb", std::string("/a\0b", 4), "/a\x7F"}) {
        const auto r = redirect_no_store(bad);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(header_or_none(r, "location"), "<none>");
        EXPECT_EQ(header_or_none(r, "cache-control"), "no-store");
    }
    // Tab is the control character that is_header_value lets through, so this location is sent
    // unchanged.
    EXPECT_EQ(header_or_none(redirect_no_store("/a\tb"), "location"), "/a\tb");

    // The message becomes one query value: the space turns into "+" and "&" into "%26", as a bare
    // "&" would start a second parameter.
    const auto kept = login_error_redirect("a b&c", false, true);
    EXPECT_EQ(header_or_none(kept, "location"), "/?auth_error=a+b%26c");
    EXPECT_EQ(header_or_none(kept, "set-cookie"), "<none>");
    const auto cleared = login_error_redirect("x", true, true);
    // The clearing cookie carries the Secure flag it was asked for, here true.
    EXPECT_EQ(header_or_none(cleared, "set-cookie"),
              "kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
}

TEST(SigninCookies, ReturnTo) {
    // One slash and 511 letters make 512 bytes, the longest path that is kept; the last row adds
    // one more and gets "/".
    const std::string at_limit = "/" + std::string(511, 'a');
    // Control characters are judged as decoded text, not as single bytes: C2 85 is the control
    // U+0085 and is refused, while C2 A0 and C3 A9 pass. A tab is refused here although
    // redirect_no_store would send it.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "/"},
        {"", "/"},
        {"/", "/"},
        {"/flows?id=7", "/flows?id=7"},
        {"//evil.example", "/"},
        {"/a\\b", "/"},
        {"https://evil.example/", "/"},
        {"flows", "/"},
        {"/a\tb", "/"},
        {"/a\nb", "/"},
        {"/a\x7F", "/"},
        {"/a\xC2\x85", "/"},               // C1 control (NEL)
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},  // other non-ASCII is fine
        {"/\xC2\xA0", "/\xC2\xA0"},        // U+00A0 is not a control
        {at_limit, at_limit},
        {at_limit + "a", "/"},
    };
    // The input is the failure label, with "<absent>" standing in for a missing value so that it
    // differs from an empty one.
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_return_to(in), want) << in.value_or("<absent>");
}

}  // namespace
}  // namespace kelm::api
