// The sign-in routes through the router against a loopback identity
// provider: the login start with its PKCE challenge and state cookie, and
// the configuration, caller and sign-out replies.
#include "api/routes/signin.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/routes/routes_test_support.hpp"
#include "core/base64.hpp"
#include "core/hash.hpp"

namespace kelm::api::routes {
namespace {

using namespace kelm::api::testing;

// Checks the redirect to the provider piece by piece, then finishes the same login, because only
// the token request reveals the verifier behind the challenge.
TEST_F(SigninTest, LoginStartRedirectsWithPkceAndStateCookie) {
    // The encoded path is "/flows?id=7". It is kept with the pending login and must come back
    // decoded as the final redirect.
    const Started s = login("?return_to=%2Fflows%3Fid%3D7");
    ASSERT_EQ(s.reply.status, 302) << s.reply.body;
    EXPECT_EQ(header_or_none(s.reply, "cache-control"), "no-store");
    const std::string location = header_or_none(s.reply, "location");
    const std::string authorize = provider_.base() + "/authorize?";
    ASSERT_TRUE(location.starts_with(authorize)) << location;
    // Only the part after "authorize?" is split. The pairs come out decoded, in the order they
    // were sent.
    const auto pairs = query_pairs(std::string_view(location).substr(authorize.size()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : pairs) keys.push_back(k);
    // The whole list with its order is compared, so an added, missing or moved parameter fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                                              "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(pair_value(pairs, "response_type"), "code");
    EXPECT_EQ(pair_value(pairs, "client_id"), "kelm");
    EXPECT_EQ(pair_value(pairs, "redirect_uri"), "http://127.0.0.1:8080/api/auth/oidc/callback");
    EXPECT_EQ(pair_value(pairs, "scope"), "openid profile email");
    // Checked on the raw location, since the decoded pairs no longer show how a space was written.
    EXPECT_NE(location.find("&scope=openid+profile+email&"), std::string::npos) << "spaces are form-encoded";
    EXPECT_EQ(pair_value(pairs, "code_challenge_method"), "S256");
    EXPECT_EQ(s.state.size(), 32u);
    EXPECT_EQ(s.nonce.size(), 32u);
    // A SHA-256 digest has 32 bytes, which base64url without padding writes as 43 characters.
    EXPECT_EQ(s.challenge.size(), 43u);
    // One cookie, sent back only below the OIDC path, with a Max-Age of 600 seconds.
    EXPECT_EQ(set_cookies(s.reply),
              std::vector<std::string>{"kelm_oidc_state=" + s.state +
                                       "; Path=/api/auth/oidc; Max-Age=600; HttpOnly; SameSite=Lax"});

    // The callback's code exchange proves the challenge: S256 of the verifier.
    token_reply(claims(s));
    const auto done = finish(s);
    ASSERT_EQ(done.status, 302);
    EXPECT_EQ(header_or_none(done, "location"), "/flows?id=7");
    // The fake provider keeps the last request to each path, which lets the test read the form of
    // the code exchange.
    const auto form = query_pairs(provider_.last("/token").body);
    ASSERT_EQ(form.size(), 4u) << "basic client authentication keeps the secret out of the form";
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "c1"}));
    // The same URI as in the authorize redirect, as the code exchange requires.
    EXPECT_EQ(form[2].second, "http://127.0.0.1:8080/api/auth/oidc/callback");
    EXPECT_EQ(form[3].first, "code_verifier");
    EXPECT_EQ(form[3].second.size(), 43u);
    // The digest goes into base64url as raw bytes. Encoding its hex text would give a longer
    // string and never match the challenge.
    const auto digest = core::sha256(form[3].second);
    EXPECT_EQ(s.challenge, core::base64url_encode(std::span<const std::uint8_t>(digest)));
}

// The login start is open to anyone: a stranger's flood of them, from an
// address of its own, leaves another person's sign-in in progress in place.
TEST_F(SigninTest, AFloodOfLoginStartsFromOneAddressLeavesAnothersSignInInPlace) {
    // Starts a login from a chosen peer address and moves the clock on by one millisecond each
    // time, so the logins differ in age and the first one is the oldest.
    const auto start_from = [&](const char* peer) {
        now_->fetch_add(1);
        auto request = make_request("GET", "/api/auth/oidc/login");
        request.peer_address = peer;
        return exchange(*router_, request).response;
    };
    // Started before the flood, which makes it the first to go if old logins were dropped by age
    // without regard to the address.
    const auto started = start_from("192.0.2.7");
    const std::string location = header_or_none(started, "location");
    const auto pairs = query_pairs(std::string_view(location).substr(location.find('?') + 1));
    // Put together by hand from the redirect, because this login came from start_from and its
    // chosen address.
    Started victim{started, pair_value(pairs, "state"), pair_value(pairs, "nonce"),
                   pair_value(pairs, "code_challenge")};
    // With the victim's own, these make one login more than kPendingLoginLimit. Reaching the limit
    // must not turn into a refusal either, so each start has to answer 302.
    for (std::size_t i = 0; i < iam::kPendingLoginLimit; ++i) ASSERT_EQ(start_from("198.51.100.1").status, 302);
    token_reply(claims(victim));
    const auto done = finish(victim);
    ASSERT_EQ(done.status, 302);
    // No return_to was given, so the sign-in ends at "/".
    EXPECT_EQ(header_or_none(done, "location"), "/");
}

// Changes the provider's endpoint, the redirect URL and the cookie setting in turn. build() runs
// after each change so that the routes work with it.
TEST_F(SigninTest, LoginStartVariants) {
    // An endpoint with its own query keeps it; the pairs follow after "&".
    auto doc = provider_.discovery(provider_.base());
    // The endpoint already holds a "?", so the parameters have to be joined with "&"; a second "?"
    // would become part of the prompt value.
    doc["authorization_endpoint"] = provider_.base() + "/authorize?prompt=login";
    provider_.set_json("/.well-known/openid-configuration", doc);
    build();
    const Started s = login();
    EXPECT_TRUE(header_or_none(s.reply, "location")
                    .starts_with(provider_.base() + "/authorize?prompt=login&response_type=code&client_id=kelm&"))
        << header_or_none(s.reply, "location");

    // An https redirect URL makes the state cookie Secure, unless switched off.
    oidc_.redirect_url = "https://kelm.example/api/auth/oidc/callback";
    build();
    // The request itself has no https hint; the configured redirect URL alone decides.
    EXPECT_TRUE(set_cookies(login().reply).at(0).ends_with("; Secure"));
    // An explicit false outweighs the https redirect URL, which is still set.
    auth_.secure_cookie = false;
    build();
    EXPECT_FALSE(set_cookies(login().reply).at(0).ends_with("; Secure"));

    // A repeated key is refused while the query is read, with 400 and not with a redirect, so
    // neither of the two targets is chosen.
    const auto twice = get("/api/auth/oidc/login?return_to=/a&return_to=/b");
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;
}

// A failing provider must send the browser back to the sign-in page with a reason, while single
// sign-on switched off gives a plain JSON 404.
TEST_F(SigninTest, LoginStartFailures) {
    // The discovery document answers 500, so there is no endpoint to redirect to.
    provider_.set("/.well-known/openid-configuration", {500, "{}"});
    build();
    const auto down = get("/api/auth/oidc/login");
    EXPECT_EQ(down.status, 302);
    // The prefix differs from the callback's "Sign-in failed", since no sign-in has begun yet.
    EXPECT_EQ(header_or_none(down, "location"),
              "/?auth_error=Single+sign-on+is+unavailable%3A+identity+provider+discovery+failed");
    EXPECT_EQ(header_or_none(down, "cache-control"), "no-store");
    // Without a redirect to the provider there is no login to tie to this browser, so no state
    // cookie may be set.
    EXPECT_TRUE(set_cookies(down).empty());

    auto doc = provider_.discovery(provider_.base());
    // Discovery itself works this time. The space in the host makes the URL unusable, which shows
    // only when the redirect is built from it.
    doc["authorization_endpoint"] = "https://bad host/authorize";
    provider_.set_json("/.well-known/openid-configuration", doc);
    build();
    const auto bad = get("/api/auth/oidc/login");
    EXPECT_EQ(header_or_none(bad, "location"),
              "/?auth_error=Single+sign-on+is+unavailable%3A+bad+authorization_endpoint");
    EXPECT_TRUE(set_cookies(bad).empty());

    // The same routes without single sign-on.
    build(false);
    // The callback gets a code and a state and would go on to the state check if the 404 did not
    // come first.
    for (const char* path : {"/api/auth/oidc/login", "/api/auth/oidc/callback?code=a&state=b"}) {
        const auto off = get(path);
        EXPECT_EQ(off.status, 404) << path;
        EXPECT_EQ(nlohmann::json::parse(off.body),
                  (nlohmann::json{{"error", "single sign-on is not configured (auth.oidc)"}}));
        EXPECT_TRUE(set_cookies(off).empty());
    }
    // Neither a failed start nor a 404 counts as a sign-in attempt, so the audit log stays empty.
    EXPECT_TRUE(logins().empty());
}

// The start waits for the provider's discovery on the pool for calls to
// peers: the pool that runs credential checks and SQLite writes stays free.
TEST_F(SigninTest, ALoginWaitingForTheProviderLeavesTheBlockingPoolFree) {
    using namespace std::chrono_literals;
    // What the pools' work reaches outlives them.
    auto request = make_request("GET", "/api/auth/oidc/login");
    std::promise<http::HeadDecision> head;
    // Set just before the answer is handed over, so that the marker job can tell whether it ran
    // earlier.
    std::atomic<bool> replied{false};
    std::promise<http::Response> answered;
    std::promise<bool> marker;
    // A single thread on purpose: if the login waited on this pool, the marker could not run until
    // the provider answered.
    boost::asio::thread_pool blocking(1);
    const auto peers = std::make_shared<core::BlockingPool>(2);
    // The blocking work of the routes goes to the one-thread pool, calls to the provider to the
    // other.
    build(true, [&blocking](std::function<void()> work) { boost::asio::post(blocking, std::move(work)); }, peers);
    const std::string discovery = "/.well-known/openid-configuration";
    // From here the provider leaves discovery requests unanswered until release, which keeps the
    // login waiting for as long as the test needs.
    provider_.hold(discovery);

    // The request goes through the head step first and then to handle. A decision without a reply
    // means that it may go on.
    router_->on_head(request, [&head](http::HeadDecision decision) { head.set_value(std::move(decision)); });
    auto decided = head.get_future();
    ASSERT_EQ(decided.wait_for(30s), std::future_status::ready);
    ASSERT_FALSE(decided.get().reply);
    // The flag is raised before the promise is fulfilled, so a marker that runs after the answer
    // sees it.
    router_->handle(request, [&](http::Reply reply) {
        replied = true;
        answered.set_value(std::get<http::Response>(std::move(reply)));
    });

    // While the provider holds the discovery, a job of the blocking pool
    // runs before the login is answered.
    EXPECT_TRUE(provider_.wait_held(discovery, 1, 30s));
    auto marked = marker.get_future();
    // Stores true if the login was still unanswered when the job ran. Running alone would not be
    // enough, since the job would also run after a blocked login had ended.
    boost::asio::post(blocking, [&marker, &replied] { marker.set_value(!replied); });
    // The outcome is kept and not asserted yet: leaving the test here would keep the provider held
    // while the pools wait for their work to end.
    const bool ran = marked.wait_for(30s) == std::future_status::ready;
    provider_.release(discovery);
    EXPECT_TRUE(ran) << "the blocking pool stayed held by the login";
    // Read only if the job ran; otherwise get would wait on the promise.
    if (ran) EXPECT_TRUE(marked.get()) << "the marker ran only once the login had been answered";

    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const http::Response reply = answer.get();
    // Once released, the delayed login must still end in its normal redirect.
    EXPECT_EQ(reply.status, 302) << reply.body;
    EXPECT_TRUE(header_or_none(reply, "location").starts_with(provider_.base() + "/authorize?"))
        << header_or_none(reply, "location");
    // Waits for the last posted work while the objects it refers to still exist.
    blocking.join();
}

// Without a provider the view still holds enabled and login_url, but no "provider" key.
TEST(SigninViews, AuthConfig) {
    iam::AuthConfig auth;
    auth.token_login = false;
    EXPECT_EQ(auth_config_view(auth),
              (nlohmann::json{{"oidc", {{"enabled", false}, {"login_url", "/api/auth/oidc/login"}}},
                              {"token_login", false}}));
    // Each row is provider name, issuer and expected label. The name is trimmed, and a blank one
    // counts as missing. The issuer then gives its host, with the port if it has one, even without
    // a scheme in front.
    const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> labels = {
        {"  Corp SSO ", "https://idp.example/realms/x", "Corp SSO"},
        {"   ", "https://idp.example:8443/realms/x", "idp.example:8443"},
        {std::nullopt, "https://idp.example", "idp.example"},
        {std::nullopt, "idp.example/realms", "idp.example"},
        {std::nullopt, "a://b://c/d", "b"},
    };
    for (const auto& [name, issuer, label] : labels) {
        // A fresh configuration for each row, so that no name or issuer carries over from the one
        // before.
        auth.oidc = iam::OidcConfig{};
        auth.oidc->provider_name = name;
        auth.oidc->issuer = issuer;
        EXPECT_EQ(auth_config_view(auth)["oidc"],
                  (nlohmann::json{{"enabled", true}, {"login_url", "/api/auth/oidc/login"}, {"provider", label}}))
            << issuer;
    }
}

// Compares whole objects, so a key that should be left out fails the test just as a wrong value
// does.
TEST(SigninViews, Me) {
    // The kind is not set here: an identity is "legacy" by default.
    iam::Identity legacy;
    legacy.name = "api-token";
    legacy.role = iam::Role::Admin;
    EXPECT_EQ(me_view(legacy),
              (nlohmann::json{{"kind", "legacy"}, {"mfa", false}, {"name", "api-token"}, {"role", "admin"}}));
    // A token has no email, CSRF value or session end. Those keys are missing from the reply and
    // not null.
    iam::Identity token;
    token.kind = iam::Identity::Kind::Token;
    token.name = "ci";
    token.role = iam::Role::Operator;
    EXPECT_EQ(me_view(token),
              (nlohmann::json{{"kind", "token"}, {"mfa", false}, {"name", "ci"}, {"role", "operator"}}));
    // Only here are the optional fields filled, and each then appears under its own key.
    iam::Identity user;
    user.kind = iam::Identity::Kind::User;
    user.name = "Ana";
    user.email = "ana@example.com";
    user.role = iam::Role::Editor;
    user.csrf = "c";
    user.session_expires_at = 42;
    user.mfa = true;
    EXPECT_EQ(me_view(user), (nlohmann::json{{"csrf", "c"},
                                             {"email", "ana@example.com"},
                                             {"kind", "user"},
                                             {"mfa", true},
                                             {"name", "Ana"},
                                             {"role", "editor"},
                                             {"session_expires_at", 42}}));
}

// Calls logout_reply directly, without the router and its guard, so the cookie alone decides which
// session ends.
TEST_F(SigninTest, LogoutEndsTheCookiesSession) {
    const Started s = login();
    token_reply(claims(s));
    const auto done = finish(s);
    const std::string cookie = set_cookies(done).at(0);
    // 13 is the length of "kelm_session=", and the id runs up to the first ";".
    const std::string id = cookie.substr(13, cookie.find(';') - 13);
    // The session has to exist before the logout, or the check that it is gone would prove
    // nothing. The star opens the query result, and the optional inside it is what gets tested.
    ASSERT_TRUE(*stores_.store->session_user(core::sha256_hex(id)));

    struct Case {
        // nullopt lets the request decide about Secure; false switches it off even behind an https
        // proxy.
        std::optional<bool> secure_cookie;
        std::vector<http::Header> headers;
        std::string cleared;
    };
    const std::string plain = "kelm_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    // Only the first case names the session. The other two send no cookie and must still get 200
    // and a clearing cookie.
    const std::vector<Case> cases = {
        {std::nullopt, {{"Cookie", "kelm_session=" + id}}, plain},
        {std::nullopt, {{"X-Forwarded-Proto", "https"}}, plain + "; Secure"},
        {false, {{"X-Forwarded-Proto", "https"}}, plain},
    };
    for (const auto& c : cases) {
        auth_.secure_cookie = c.secure_cookie;
        // The security object holds its own copy of the settings. It is changed in place because
        // no build() runs between the cases.
        security_->iam->auth.secure_cookie = c.secure_cookie;
        const auto out = logout_reply(*security_, c.headers);
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(nlohmann::json::parse(out.body), (nlohmann::json{{"ok", true}}));
        EXPECT_EQ(set_cookies(out), std::vector<std::string>{c.cleared});
    }
    // The row is gone from the store, so a copy of the cookie kept elsewhere no longer opens a
    // session.
    EXPECT_FALSE(*stores_.store->session_user(core::sha256_hex(id)));

    // The session the guard would take is the one ended, whatever empty
    // cookie of the name stands before it.
    const std::vector<std::vector<http::Header>> doubled = {
        {{"Cookie", "kelm_session=; kelm_session=ID"}},
        {{"Cookie", "kelm_session="}, {"Cookie", "kelm_session=ID"}},
        {{"Cookie", "a=1; kelm_session=; kelm_session=ID"}},
    };
    for (const auto& headers : doubled) {
        // Each round needs a new session, since the logout at its end removes the one it used.
        const Started again = login();
        token_reply(claims(again));
        const std::string set = set_cookies(finish(again)).at(0);
        const std::string fresh = set.substr(13, set.find(';') - 13);
        ASSERT_TRUE(*stores_.store->session_user(core::sha256_hex(fresh)));
        // Copied because "ID" in the table only holds the place of an id that is not known until
        // this login has finished.
        std::vector<http::Header> sent = headers;
        // A header without "=ID", such as the lone empty cookie, stays as it is. In the others at
        // + 1 steps over the "=" and 2 is the length of "ID".
        for (auto& header : sent)
            if (const auto at = header.value.find("=ID"); at != std::string::npos)
                header.value.replace(at + 1, 2, fresh);
        SCOPED_TRACE(sent.back().value);
        EXPECT_EQ(logout_reply(*security_, sent).status, 200);
        // Would fail if the empty first cookie were taken for the session, as the real one would
        // then live on.
        EXPECT_FALSE(*stores_.store->session_user(core::sha256_hex(fresh)));
    }

    // A store that cannot delete changes nothing in the reply.
    ASSERT_TRUE(stores_.store->db().lock()->exec("DROP TABLE sessions"));
    // With the table gone the delete cannot work, yet the browser still has to drop its cookie.
    // This stands last because the store holds no sessions table from here on.
    const auto out = logout_reply(*security_, {{"Cookie", "kelm_session=" + id}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(set_cookies(out), std::vector<std::string>{plain});
}

}  // namespace
}  // namespace kelm::api::routes
