// The single sign-on callback against a loopback identity provider: the
// session it opens and its cookies, each refusal with its redirect and its
// audit row, and the provider refresh data of the token reply.
#include "api/routes/signin.hpp"

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "core/hash.hpp"
#include "core/instant.hpp"
#include "iam/oidc/form_encode.hpp"

namespace kelm::api::routes {
namespace {

using namespace kelm::api::testing;

// Runs a whole sign-in with a scripted token reply, then checks what it left in each place: the
// redirect, the two cookies, the stored session and the audit row.
TEST_F(SigninTest, CallbackSuccessOpensASession) {
    auth_.session_ttl_secs = 3600;
    build();
    const Started s = login("?return_to=/dash");
    // The viewer role stands before the admin role, yet Admin must come out. The amr entry in
    // capitals has to count as MFA, since an admin without it is refused in this setup.
    token_reply(claims(s, {{"roles", {"kelm-viewer", "kelm-admin", "other"}}, {"amr", {"pwd", "MFA"}}}),
                {{"refresh_token", "rt"}, {"expires_in", 10}});
    const auto done = finish(s);
    ASSERT_EQ(done.status, 302);
    EXPECT_EQ(header_or_none(done, "location"), "/dash");
    EXPECT_EQ(header_or_none(done, "cache-control"), "no-store");
    EXPECT_EQ(done.body, "");
    const auto cookies = set_cookies(done);
    ASSERT_EQ(cookies.size(), 2u);
    const std::string prefix = "kelm_session=";
    ASSERT_TRUE(cookies[0].starts_with(prefix));
    // The session id is the text between the prefix and the first ";" of the cookie.
    const std::string session_id = cookies[0].substr(prefix.size(), cookies[0].find(';') - prefix.size());
    EXPECT_EQ(session_id.size(), 43u);
    // The Max-Age follows session_ttl_secs, and without an https hint there is no Secure at the
    // end.
    EXPECT_EQ(cookies[0], prefix + session_id + "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
    EXPECT_EQ(cookies[1], "kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax");

    // The store is asked with the SHA-256 of the cookie's value, not with the value itself. The
    // result has two layers: the outer one says whether the query worked, the inner one whether a
    // session was found.
    auto session = stores_.store->session_user(core::sha256_hex(session_id));
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->user.subject, "user-1");
    EXPECT_EQ((*session)->user.idp_role, iam::Role::Admin);
    EXPECT_TRUE((*session)->session.mfa);
    // The lower bound is taken from the test clock and the upper one from the real clock, so the
    // check holds whichever of the two the store reads.
    EXPECT_GE((*session)->session.expires_at, kT0 + 3600 * 1000);
    EXPECT_LE((*session)->session.expires_at, core::Instant::now().unix_millis() + 3600 * 1000);
    // The reply said expires_in 10, but lifetimes shorter than 30 seconds are raised to 30.
    EXPECT_EQ((*session)->session.token_exp, kT0 + 30 * 1000);
    EXPECT_EQ((*session)->session.refresh_token, "rt");

    const auto rows = logins();
    // Exactly one row: the login start writes none, the callback one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["actor"], "Ana");
    EXPECT_EQ(rows[0]["actor_kind"], "user");
    EXPECT_EQ(rows[0]["result"], "ok");
    EXPECT_EQ(rows[0]["method"], "GET");
    EXPECT_EQ(rows[0]["path"], "/api/auth/oidc/callback");
    EXPECT_FALSE(rows[0]["request_id"].get<std::string>().empty());
    EXPECT_EQ(rows[0]["detail"], (nlohmann::json{{"mfa", true}, {"role", "admin"}, {"via", "oidc"}}));

    // The state served its one callback.
    const auto again = finish(s);
    // The cookie still matches the state here, so the refusal comes from the pending login, which
    // the first callback took away.
    EXPECT_EQ(header_or_none(again, "location"),
              "/?auth_error=Sign-in+failed%3A+the+login+attempt+expired+or+was+not+started+here%3B+try+again");
}

// Behind a proxy that ends TLS the request itself arrives as plain http. The forwarded scheme must
// reach the redirect URI and the Secure attribute at the start as well as at the end.
TEST_F(SigninTest, ProxyHintMakesBothCallbackCookiesSecure) {
    const std::vector<http::Header> proxied = {{"X-Forwarded-Proto", "https"}, {"Host", "127.0.0.1:8080"}};
    const Started s = login("", proxied);
    EXPECT_TRUE(set_cookies(s.reply).at(0).ends_with("; Secure"));
    const auto location = header_or_none(s.reply, "location");
    // The scheme comes from X-Forwarded-Proto and the host with its port from Host. The URI is
    // compared in its percent-encoded form, as it stands in the location.
    EXPECT_NE(location.find("redirect_uri=https%3A%2F%2F127.0.0.1%3A8080%2Fapi%2Fauth%2Foidc%2Fcallback"),
              std::string::npos)
        << location;
    token_reply(claims(s));
    auto headers = proxied;
    // Sent by hand next to the proxy headers, because the callback needs both: the cookie to pass
    // the state check, the hint to make its cookies Secure.
    headers.push_back({"Cookie", "kelm_oidc_state=" + s.state});
    const auto done = get("/api/auth/oidc/callback?code=c&state=" + s.state, headers);
    const auto cookies = set_cookies(done);
    ASSERT_EQ(cookies.size(), 2u) << header_or_none(done, "location");
    EXPECT_TRUE(cookies[0].starts_with("kelm_session=") && cookies[0].ends_with("; Secure")) << cookies[0];
    // The clearing cookie carries Secure too, like the one it replaces.
    EXPECT_EQ(cookies[1], "kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
    // The third pair of the token request is the redirect URI, and it must equal the one sent at
    // the login start, or a provider would refuse the code.
    EXPECT_EQ(query_pairs(provider_.last("/token").body).at(2).second, "https://127.0.0.1:8080/api/auth/oidc/callback");
}

// Each case starts a proper login and then spoils one thing. The checks after the table are
// shared: redirect, cleared state cookie, one "denied" row and the number of users.
TEST_F(SigninTest, CallbackRefusals) {
    struct Case {
        const char* name;
        // Prepares the provider and answers the callback for a started login.
        std::function<http::Response(SigninTest&, const Started&)> run;
        // The bare message, as the audit row keeps it; the redirect adds "Sign-in failed: " in
        // front.
        std::string message;
        // "anonymous" up to the claim check; after it the name, or what stands in for it.
        std::string actor;
        // True for the refusals that come after the user has been written: missing MFA and a
        // disabled account.
        bool user_row;  // whether a user row exists afterwards
    };
    const std::string no_state = "the login was not started in this browser (state cookie missing); try again";
    const std::string expired = "the login attempt expired or was not started here; try again";
    const std::vector<Case> cases = {
        {"no state cookie", [](SigninTest& t, const Started& s) { return t.callback("?code=c&state=" + s.state, {}); },
         no_state, "anonymous", false},
        {"state cookie of another login",
         [](SigninTest& t, const Started& s) { return t.callback("?code=c&state=" + s.state, s.state + "x"); },
         no_state, "anonymous", false},
        {"pending login 10 minutes old",
         [](SigninTest& t, const Started& s) {
             *t.now_ += iam::kPendingLoginLifetimeMs;
             // The clock now stands exactly at the limit, which must already be too late; a login
             // one millisecond younger would still pass.
             return t.finish(s);
         },
         expired, "anonymous", false},
        {"provider error",
         [](SigninTest& t, const Started& s) {
             // State and cookie match, but without a code the provider's error is what gets
             // reported.
             return t.callback("?error=access_denied&error_description=User+cancelled&state=" + s.state, s.state);
         },
         "the identity provider returned an error: access_denied (User cancelled)", "anonymous", false},
        // Anyone may send these texts, and each is audited: each is cut to
        // 256 bytes, not inside a character.
        {"provider error of long texts",
         [](SigninTest& t, const Started& s) {
             // "%C3%A9" decodes to one character of two bytes. The single "a" in front shifts all
             // of them by one, so that byte 256 falls inside a character.
             std::string description = "a";
             for (int i = 0; i < 30'000; ++i) description += "%C3%A9";
             return t.callback(
                 "?error=" + std::string(60'000, 'e') + "&error_description=" + description + "&state=" + s.state,
                 s.state);
         },
         [] {
             // 1 + 127 * 2 = 255 bytes are kept, because the next character would end at byte 257.
             // The error text is made of one-byte letters and keeps its full 256.
             std::string cut = "a";
             for (int i = 0; i < 127; ++i) cut += "\u00e9";
             return "the identity provider returned an error: " + std::string(256, 'e') + "\u2026 (" + cut + "\u2026)";
         }(),
         "anonymous", false},
        {"incomplete answer", [](SigninTest& t, const Started& s) { return t.callback("?code=c", s.state); },
         "the login response is incomplete", "anonymous", false},
        {"code refused",
         [](SigninTest& t, const Started& s) {
             // The message must carry both the HTTP status and the provider's error code.
             t.provider_.set_json("/token", {{"error", "invalid_grant"}}, 400);
             return t.finish(s);
         },
         "the identity provider refused the request (400 Bad Request: invalid_grant)", "anonymous", false},
        {"no id_token",
         [](SigninTest& t, const Started& s) {
             // A successful token reply that holds only an access token cannot say who signed in.
             t.provider_.set_json("/token", {{"access_token", "a"}});
             return t.finish(s);
         },
         "the provider returned no id_token", "anonymous", false},
        {"replayed nonce",
         [](SigninTest& t, const Started& s) {
             // The token is otherwise in order but belongs to another login; the nonce kept with
             // the pending login shows it.
             t.token_reply(t.claims(s, {{"nonce", "old"}}));
             return t.finish(s);
         },
         "id_token nonce does not match this login", "anonymous", false},
        {"no role",
         [](SigninTest& t, const Started& s) {
             // The empty name must be passed over, which makes preferred_username the actor. The
             // role does not map, so no user is written.
             t.token_reply(t.claims(s, {{"roles", {"other"}}, {"name", ""}, {"preferred_username", "jdoe"}}));
             return t.finish(s);
         },
         "your account has no role for this connector (role claim / role_map)", "jdoe", false},
        {"admin without MFA",
         [](SigninTest& t, const Started& s) {
             // Here amr is a plain string, not a list, and "pwd" does not count as MFA.
             t.token_reply(t.claims(s, {{"roles", {"kelm-admin"}}, {"amr", "pwd"}}));
             return t.finish(s);
         },
         "administrators must sign in with multi-factor authentication (the identity provider did not report it)",
         "Ana", true},
        {"viewer made admin by override, without MFA",
         [](SigninTest& t, const Started& s) {
             // The user exists before the callback, so the override is already in place when the
             // sign-in updates the row.
             auto user = t.stores_.store->upsert_login_user("user-1", std::nullopt, std::nullopt, iam::Role::Viewer);
             EXPECT_TRUE(user);
             EXPECT_TRUE(t.stores_.store->update_user(user->id, iam::RoleOverrideChange{iam::Role::Admin}, {}));
             // The claims alone do not make an admin; the refusal comes from the stored override.
             t.token_reply(t.claims(s));
             return t.finish(s);
         },
         "administrators must sign in with multi-factor authentication (the identity provider did not report it)",
         "Ana", true},
        {"disabled account",
         [](SigninTest& t, const Started& s) {
             // The row is made first, because only an existing user can be disabled.
             auto user = t.stores_.store->upsert_login_user("user-1", std::nullopt, std::nullopt, iam::Role::Viewer);
             EXPECT_TRUE(user);
             EXPECT_TRUE(t.stores_.store->update_user(user->id, std::nullopt, true));
             // Null claims count as absent, so the actor falls back to the subject. The refusal
             // also shows that signing in does not enable the account again.
             t.token_reply(t.claims(s, {{"name", nullptr}, {"email", nullptr}}));
             return t.finish(s);
         },
         "this account is disabled", "user-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rebuilt by hand for each case. With a shared store the rows and users of
        // earlier cases would add up and the counts below would fail.
        TearDown();
        SetUp();
        const Started s = login();
        const auto reply = c.run(*this, s);
        EXPECT_EQ(reply.status, 302);
        EXPECT_EQ(header_or_none(reply, "cache-control"), "no-store");
        EXPECT_EQ(header_or_none(reply, "location"),
                  "/?auth_error=" + iam::form_encode("Sign-in failed: " + c.message));
        // The whole list is compared, so a session cookie slipping into a refusal would fail here.
        EXPECT_EQ(set_cookies(reply),
                  std::vector<std::string>{"kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax"});
        const auto rows = logins();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["actor"], c.actor);
        EXPECT_EQ(rows[0]["result"], "denied");
        EXPECT_EQ(rows[0]["detail"], (nlohmann::json{{"error", c.message}, {"via", "oidc"}}));
        auto users = stores_.store->list_users();
        ASSERT_TRUE(users);
        EXPECT_EQ(users->size(), c.user_row ? 1u : 0u);
    }
}

// The state check has to come before the pending login is taken. Otherwise a stray callback could
// spoil a sign-in that is still running.
TEST_F(SigninTest, RefusedStateCookieLeavesThePendingLogin) {
    const Started s = login();
    // nullopt sends no cookie. The status is 302 for a refusal as well as for a success, so the
    // real proof is the finish below.
    EXPECT_EQ(callback("?code=c&state=" + s.state, std::nullopt).status, 302);
    token_reply(claims(s));
    const auto done = finish(s);
    EXPECT_TRUE(set_cookies(done).at(0).starts_with("kelm_session=")) << header_or_none(done, "location");

    // Two logins in one browser: the cookie names the second, so the first
    // cannot finish.
    const Started first = login();
    const Started second = login();
    EXPECT_EQ(header_or_none(callback("?code=c&state=" + first.state, second.state), "location"),
              "/?auth_error=" + iam::form_encode("Sign-in failed: the login was not started in this browser (state "
                                                 "cookie missing); try again"));
}

// Covers how a token reply becomes refresh data, with the lifetime limits that read_token_reply
// applies before provider_refresh adds the clock.
TEST(SigninViews, ProviderRefresh) {
    struct Case {
        nlohmann::json reply;
        std::optional<std::string> token;
        // The expected lifetime after the limits: short and negative values become 30 seconds,
        // 100000 becomes 86400, 600 stays. A missing value, a string, a fraction or a number too
        // large for the type gives 3600.
        std::optional<std::int64_t> exp_secs;
    };
    // A refresh_token that is not a string counts as missing, and its expires_in is then dropped
    // too. An empty string is kept.
    const std::vector<Case> cases = {
        {{{"id_token", "x"}}, std::nullopt, std::nullopt},
        {{{"refresh_token", 5}, {"expires_in", 10}}, std::nullopt, std::nullopt},
        {{{"refresh_token", ""}}, "", 3600},
        {{{"refresh_token", "r"}, {"expires_in", 10}}, "r", 30},
        {{{"refresh_token", "r"}, {"expires_in", -5}}, "r", 30},
        {{{"refresh_token", "r"}, {"expires_in", 100000}}, "r", 86400},
        {{{"refresh_token", "r"}, {"expires_in", "3600"}}, "r", 3600},
        {{{"refresh_token", "r"}, {"expires_in", 120.5}}, "r", 3600},
        {{{"refresh_token", "r"}, {"expires_in", UINT64_MAX}}, "r", 3600},
        {{{"refresh_token", "r"}, {"expires_in", 600}}, "r", 600},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The clock is 1000 ms, so a lifetime of 600 seconds must end at 1000 + 600 * 1000 =
        // 601000.
        const auto got = provider_refresh(iam::read_token_reply(cases[i].reply), 1000);
        EXPECT_EQ(got.refresh_token, cases[i].token) << i;
        EXPECT_EQ(got.token_exp,
                  cases[i].exp_secs ? std::optional<std::int64_t>(1000 + *cases[i].exp_secs * 1000) : std::nullopt)
            << i;
    }
}

}  // namespace
}  // namespace kelm::api::routes
