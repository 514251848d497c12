// The sign-in routes through the router against a loopback identity
// provider: the login start with its PKCE challenge and state cookie, the
// callback's success and each of its refusals with the redirect and the
// audit row it leaves, and the configuration, caller and sign-out replies.
#include "api/signin_routes.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "api/oidc_callback.hpp"
#include "api/router_test_support.hpp"
#include "api/signin_cookies.hpp"
#include "core/base64.hpp"
#include "core/hash.hpp"
#include "iam/oidc/form_encode.hpp"
#include "iam/oidc/oidc_test_support.hpp"
#include "iam/request_text.hpp"

namespace kelm::api {
namespace {

using iam::testing::FakeProvider;
using iam::testing::RsaSigner;
using testing::exchange;
using testing::make_request;

// The identity store stamps sessions with the system clock; the provider
// client's clock starts there and moves only when a case moves it.
const std::int64_t kT0 = iam::now_unix_millis();

std::string header_or_none(const http::Response& r, std::string_view name) {
    auto h = find_header(r.headers, name);
    return h ? std::string(*h) : std::string("<none>");
}

// A reply may carry several Set-Cookie headers, one per cookie, so they are gathered into a list
// in reply order. Tests rely on that order, for example session cookie first and state cookie
// second after a successful callback.
std::vector<std::string> set_cookies(const http::Response& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers)
        if (http::header_name_equals(h.name, "set-cookie")) out.push_back(h.value);
    return out;
}

// The decoded pairs of a query text, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // With no "=" in the pair, substr(0, npos) takes all of it as the key and the value is
        // empty. Splitting comes before decoding, so an encoded "&" or "=" inside a value does not
        // cut it.
        out.emplace_back(iam::decode_query_value(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : iam::decode_query_value(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// Returns the first match. The text "<absent>" keeps a missing key apart from one with an empty
// value.
std::string pair_value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "<absent>";
}

// What a started login left in the browser and at the provider.
struct Started {
    http::Response reply;
    // This and the next two are read from the query of the redirect to the provider. They hold
    // "<absent>" when the login start failed and redirected elsewhere.
    std::string state;
    std::string nonce;
    // The hash sent ahead to the provider. The verifier it was made from shows up later, in the
    // form posted to "/token".
    std::string challenge;
};

// Public members: the refusal table's steps reach them through a reference.
class SigninTest : public ::testing::Test {
public:
    void SetUp() override {
        // The random suffix gives each run its own directory, so sessions, users and audit rows of
        // one test do not show up in another.
        dir_ = std::filesystem::temp_directory_path() / ("kelm-signin-" + iam::random_token(9));
        std::filesystem::create_directories(dir_);
        auto stores = iam::open_identity_stores(dir_, nullptr);
        ASSERT_TRUE(stores) << stores.error().chain();
        stores_ = *stores;
        provider_.serve_standard({&signer_});
        // The issuer must be the loopback provider's own address, since discovery and the "iss"
        // claim made by claims() both build on it.
        oidc_.issuer = provider_.base();
        oidc_.client_id = "kelm";
        oidc_.client_secret = "secret";
        oidc_.role_claim = "roles";
        oidc_.role_map = {{"kelm-admin", "admin"}, {"kelm-viewer", "viewer"}};
        // The refusal rows about multi-factor sign-in depend on this being on.
        oidc_.require_mfa_for_admin = true;
        build();
    }
    void TearDown() override {
        // The router, the security state and the stores are let go before the directory is
        // deleted, because they share the stores whose files lie in it. The error_code form of
        // remove_all reports a failed cleanup without throwing.
        router_.reset();
        security_.reset();
        stores_ = {};
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // (Re)builds the security state and router from oidc_ and auth_.
    void build(bool with_oidc = true) {
        // Starts from a fresh object, so a test changes oidc_ or auth_ first and then calls
        // build(); edits made afterwards do not reach the running router. The identity stores are
        // handed over again, so users, sessions and audit rows outlast a rebuild.
        auto security = std::make_shared<ApiSecurity>();
        security->bind_addr = "127.0.0.1";
        security->iam->api_token = testing::kToken;
        security->iam->stores = stores_;
        security->iam->auth = auth_;
        if (with_oidc) {
            security->iam->auth.oidc = oidc_;
            // The lambda holds its own shared pointer to the counter, so the clock stays valid as
            // long as the client does, and a test that moves now_ moves the client's time too.
            auto client = iam::OidcClient::create(oidc_, [n = now_] { return n->load(); });
            ASSERT_TRUE(client) << client.error().chain();
            security->iam->oidc = *client;
        }
        // Kept as a member so that a test can call logout_reply on the same state the router uses.
        security_ = security;
        RouterOptions options;
        options.security = security;
        options.state = std::make_shared<ApiStateData>();
        router_ = build_router(std::move(options));
    }
    // Sends the request through the whole router instead of calling a handler, so the replies
    // include whatever the router does around it.
    http::Response get(const std::string& target, std::vector<http::Header> headers = {}) {
        auto request = make_request("GET", target, std::move(headers));
        return exchange(*router_, request).response;
    }
    Started login(const std::string& query = "", std::vector<http::Header> headers = {}) {
        Started s;
        s.reply = get("/api/auth/oidc/login" + query, std::move(headers));
        const std::string location = header_or_none(s.reply, "location");
        // If the location has no "?", find gives npos and adding 1 wraps to 0. The whole text is
        // then parsed, and the three lookups below give "<absent>" instead of throwing.
        const auto pairs = query_pairs(std::string_view(location).substr(location.find('?') + 1));
        s.state = pair_value(pairs, "state");
        s.nonce = pair_value(pairs, "nonce");
        s.challenge = pair_value(pairs, "code_challenge");
        return s;
    }
    // Claims that pass for the started login, with the viewer role. A test spoils or extends them
    // through extra, whose keys replace the ones here; a null in extra stays in the token as a
    // null claim.
    nlohmann::json claims(const Started& s, nlohmann::json extra = nlohmann::json::object()) const {
        // "exp" is in seconds while now_ counts milliseconds, hence the division; the token then
        // has 300 seconds left on the client's clock. The nonce has to be the one from the login
        // start.
        nlohmann::json c = {{"iss", provider_.base()},          {"aud", "kelm"},           {"sub", "user-1"},
                            {"exp", now_->load() / 1000 + 300}, {"nonce", s.nonce},        {"name", "Ana"},
                            {"email", "ana@example.com"},       {"roles", {"kelm-viewer"}}};
        c.update(extra);
        return c;
    }
    // Must run before the callback that needs it, because the callback fetches this reply from
    // "/token" while it is being handled. extra adds fields beside the token, such as
    // refresh_token and expires_in.
    void token_reply(const nlohmann::json& claims, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json reply = {{"id_token", signer_.sign(claims)}, {"token_type", "Bearer"}};
        reply.update(extra);
        provider_.set_json("/token", reply);
    }
    // An absent state_cookie sends no Cookie header at all, which stands for a browser that did
    // not start the login.
    http::Response callback(const std::string& query, const std::optional<std::string>& state_cookie) {
        std::vector<http::Header> headers;
        if (state_cookie) headers.push_back({"Cookie", std::string(kStateCookie) + "=" + *state_cookie});
        return get("/api/auth/oidc/callback" + query, std::move(headers));
    }
    // The regular ending: the state in the query and the state in the cookie are the same.
    http::Response finish(const Started& s) { return callback("?code=c1&state=" + s.state, s.state); }

    std::vector<nlohmann::json> logins() {
        iam::AuditFilter filter;
        filter.action = "auth.login";
        auto rows = stores_.audit->query(filter);
        EXPECT_TRUE(rows) << rows.error().message;
        // A failed query has already been recorded by the EXPECT above. The empty list lets the
        // caller's size check stop the test before it indexes a row.
        return rows ? *rows : std::vector<nlohmann::json>{};
    }

    std::filesystem::path dir_;
    iam::IdentityStores stores_;
    FakeProvider provider_;
    RsaSigner signer_{"k1"};
    // Shared with the lambda inside the provider client, and atomic so that it can be read on
    // another thread while a test sets it. It does not advance by itself, so times derived from it
    // can be compared exactly.
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kT0);
    config::OidcConfig oidc_;
    // build() fills in the oidc part from oidc_ on its own copy. This one keeps it unset, so
    // build(false) yields a setup without single sign-on.
    config::AuthConfig auth_;
    std::shared_ptr<ApiSecurity> security_;
    std::shared_ptr<Router> router_;
};

TEST_F(SigninTest, LoginStartRedirectsWithPkceAndStateCookie) {
    // Encoded, this is "/flows?id=7". The path has to survive the trip through the provider and
    // come back as the final location below.
    const Started s = login("?return_to=%2Fflows%3Fid%3D7");
    ASSERT_EQ(s.reply.status, 302) << s.reply.body;
    EXPECT_EQ(header_or_none(s.reply, "cache-control"), "no-store");
    const std::string location = header_or_none(s.reply, "location");
    const std::string authorize = provider_.base() + "/authorize?";
    ASSERT_TRUE(location.starts_with(authorize)) << location;
    const auto pairs = query_pairs(std::string_view(location).substr(authorize.size()));
    // Names are compared as a list, so a missing, extra or reordered parameter fails the test.
    std::vector<std::string> keys;
    for (const auto& [k, v] : pairs) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                                              "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(pair_value(pairs, "response_type"), "code");
    EXPECT_EQ(pair_value(pairs, "client_id"), "kelm");
    // No redirect_url is configured, so the address is made from the request's Host, with http
    // because there is no proxy hint.
    EXPECT_EQ(pair_value(pairs, "redirect_uri"), "http://127.0.0.1:8080/api/auth/oidc/callback");
    EXPECT_EQ(pair_value(pairs, "scope"), "openid profile email");
    // The decoded pairs cannot tell "+" from "%20", so this looks at the raw text.
    EXPECT_NE(location.find("&scope=openid+profile+email&"), std::string::npos) << "spaces are form-encoded";
    EXPECT_EQ(pair_value(pairs, "code_challenge_method"), "S256");
    EXPECT_EQ(s.state.size(), 32u);
    EXPECT_EQ(s.nonce.size(), 32u);
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits per character that takes 43 characters
    // without padding.
    EXPECT_EQ(s.challenge.size(), 43u);
    EXPECT_EQ(set_cookies(s.reply),
              std::vector<std::string>{"kelm_oidc_state=" + s.state +
                                       "; Path=/api/auth/oidc; Max-Age=600; HttpOnly; SameSite=Lax"});

    // The callback's code exchange proves the challenge: S256 of the verifier.
    token_reply(claims(s));
    const auto done = finish(s);
    ASSERT_EQ(done.status, 302);
    // The landing path was not part of the callback's query, so it can only come from what the
    // login start recorded.
    EXPECT_EQ(header_or_none(done, "location"), "/flows?id=7");
    const auto form = query_pairs(provider_.last("/token").body);
    ASSERT_EQ(form.size(), 4u) << "basic client authentication keeps the secret out of the form";
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "c1"}));
    // OAuth wants the code exchange to repeat the redirect address of the authorization request,
    // so this equals the one checked above.
    EXPECT_EQ(form[2].second, "http://127.0.0.1:8080/api/auth/oidc/callback");
    EXPECT_EQ(form[3].first, "code_verifier");
    EXPECT_EQ(form[3].second.size(), 43u);
    const auto digest = core::sha256(form[3].second);
    EXPECT_EQ(s.challenge, core::base64url_encode(std::span<const std::uint8_t>(digest)));
}

TEST_F(SigninTest, LoginStartVariants) {
    // An endpoint with its own query keeps it; the pairs follow after "&".
    auto doc = provider_.discovery(provider_.base());
    // The "?" is already taken here, so appending the parameters with a second "?" would break the
    // query.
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
    EXPECT_TRUE(set_cookies(login().reply).at(0).ends_with("; Secure"));
    // The redirect URL is still https at this point, so the missing flag below shows that the
    // explicit setting wins.
    auth_.secure_cookie = false;
    build();
    EXPECT_FALSE(set_cookies(login().reply).at(0).ends_with("; Secure"));

    // A repeated parameter is refused with 400 instead of picking one of the two values.
    const auto twice = get("/api/auth/oidc/login?return_to=/a&return_to=/b");
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;
}

TEST_F(SigninTest, LoginStartFailures) {
    // Discovery fails at the provider. The browser is still sent back to the dashboard with a
    // message, not left on a bare error reply.
    provider_.set("/.well-known/openid-configuration", {500, "{}"});
    build();
    const auto down = get("/api/auth/oidc/login");
    EXPECT_EQ(down.status, 302);
    EXPECT_EQ(header_or_none(down, "location"),
              "/?auth_error=Single+sign-on+is+unavailable%3A+identity+provider+discovery+failed");
    EXPECT_EQ(header_or_none(down, "cache-control"), "no-store");
    EXPECT_TRUE(set_cookies(down).empty());

    auto doc = provider_.discovery(provider_.base());
    // The space makes the address unusable, although discovery itself succeeds. No login can
    // begin, so no state cookie is expected either.
    doc["authorization_endpoint"] = "https://bad host/authorize";
    provider_.set_json("/.well-known/openid-configuration", doc);
    build();
    const auto bad = get("/api/auth/oidc/login");
    EXPECT_EQ(header_or_none(bad, "location"),
              "/?auth_error=Single+sign-on+is+unavailable%3A+bad+authorization_endpoint");
    EXPECT_TRUE(set_cookies(bad).empty());

    // Without the configuration both routes answer 404 with a JSON error, not with a redirect.
    build(false);
    for (const char* path : {"/api/auth/oidc/login", "/api/auth/oidc/callback?code=a&state=b"}) {
        const auto off = get(path);
        EXPECT_EQ(off.status, 404) << path;
        EXPECT_EQ(nlohmann::json::parse(off.body),
                  (nlohmann::json{{"error", "single sign-on is not configured (auth.oidc)"}}));
        EXPECT_TRUE(set_cookies(off).empty());
    }
    // None of the failures above leaves a login row in the audit log: they end before a callback
    // is judged.
    EXPECT_TRUE(logins().empty());
}

TEST_F(SigninTest, CallbackSuccessOpensASession) {
    auth_.session_ttl_secs = 3600;
    build();
    const Started s = login("?return_to=/dash");
    // "other" is not in role_map and is ignored; of the two mapped roles the session is expected
    // to get admin. That needs multi-factor proof, which the "MFA" entry of amr gives in spite of
    // its capitals. expires_in is kept very short to show the lower bound checked below.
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
    // Cuts out the text between the "=" and the first ";".
    const std::string session_id = cookies[0].substr(prefix.size(), cookies[0].find(';') - prefix.size());
    EXPECT_EQ(session_id.size(), 43u);
    EXPECT_EQ(cookies[0], prefix + session_id + "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
    EXPECT_EQ(cookies[1], "kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax");

    // The store is asked by the SHA-256 of the cookie's id, not by the id itself.
    auto session = stores_.store->session_user(core::sha256_hex(session_id));
    // The first test is for a query that worked, the second for a session that was found.
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->user.subject, "user-1");
    EXPECT_EQ((*session)->user.idp_role, iam::Role::Admin);
    EXPECT_TRUE((*session)->session.mfa);
    // The store stamps sessions with the system clock, which has moved on since kT0, so the expiry
    // is held between two bounds. The token's expiry further down uses the client's still clock
    // and can be compared exactly.
    EXPECT_GE((*session)->session.expires_at, kT0 + 3600 * 1000);
    EXPECT_LE((*session)->session.expires_at, iam::now_unix_millis() + 3600 * 1000);
    // The provider said 10 seconds, but the lifetime is raised to the minimum of 30.
    EXPECT_EQ((*session)->session.token_exp, kT0 + 30 * 1000);
    EXPECT_EQ((*session)->session.refresh_token, "rt");

    const auto rows = logins();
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
    EXPECT_EQ(header_or_none(again, "location"),
              "/?auth_error=Sign-in+failed%3A+the+login+attempt+expired+or+was+not+started+here%3B+try+again");
}

TEST_F(SigninTest, ProxyHintMakesBothCallbackCookiesSecure) {
    const std::vector<http::Header> proxied = {{"X-Forwarded-Proto", "https"}, {"Host", "127.0.0.1:8080"}};
    const Started s = login("", proxied);
    EXPECT_TRUE(set_cookies(s.reply).at(0).ends_with("; Secure"));
    const auto location = header_or_none(s.reply, "location");
    // The hint changes the scheme of the address sent to the provider, not just the cookie flag.
    EXPECT_NE(location.find("redirect_uri=https%3A%2F%2F127.0.0.1%3A8080%2Fapi%2Fauth%2Foidc%2Fcallback"),
              std::string::npos)
        << location;
    token_reply(claims(s));
    // The callback() helper sends no proxy headers, so the request is put together by hand.
    // Without the hint the two cookies would lack the Secure flag.
    auto headers = proxied;
    headers.push_back({"Cookie", "kelm_oidc_state=" + s.state});
    const auto done = get("/api/auth/oidc/callback?code=c&state=" + s.state, headers);
    const auto cookies = set_cookies(done);
    ASSERT_EQ(cookies.size(), 2u) << header_or_none(done, "location");
    EXPECT_TRUE(cookies[0].starts_with("kelm_session=") && cookies[0].ends_with("; Secure")) << cookies[0];
    EXPECT_EQ(cookies[1], "kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
    // Entry 2 of the form is redirect_uri, which must be https here as well to match the login
    // start.
    EXPECT_EQ(query_pairs(provider_.last("/token").body).at(2).second, "https://127.0.0.1:8080/api/auth/oidc/callback");
}

TEST_F(SigninTest, CallbackRefusals) {
    struct Case {
        const char* name;
        // Prepares the provider and answers the callback for a started login.
        std::function<http::Response(SigninTest&, const Started&)> run;
        // The reason without its "Sign-in failed: " prefix. The redirect is checked with the
        // prefix, the audit row without it.
        std::string message;
        // The name in the audit row. It is "anonymous" for refusals that come before the id_token
        // is accepted, and taken from the token's claims after that.
        std::string actor;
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
             // The clock now stands exactly one lifetime after the start, so the limit itself
             // already counts as expired.
             return t.finish(s);
         },
         expired, "anonymous", false},
        {"provider error",
         [](SigninTest& t, const Started& s) {
             // The provider's error code and its description both end up in the message, the "+"
             // decoded to a space.
             return t.callback("?error=access_denied&error_description=User+cancelled&state=" + s.state, s.state);
         },
         "the identity provider returned an error: access_denied (User cancelled)", "anonymous", false},
        {"incomplete answer", [](SigninTest& t, const Started& s) { return t.callback("?code=c", s.state); },
         "the login response is incomplete", "anonymous", false},
        {"code refused",
         [](SigninTest& t, const Started& s) {
             t.provider_.set_json("/token", {{"error", "invalid_grant"}}, 400);
             return t.finish(s);
         },
         "the identity provider refused the request (400 Bad Request: invalid_grant)", "anonymous", false},
        {"no id_token",
         [](SigninTest& t, const Started& s) {
             t.provider_.set_json("/token", {{"access_token", "a"}});
             return t.finish(s);
         },
         "the provider returned no id_token", "anonymous", false},
        {"replayed nonce",
         [](SigninTest& t, const Started& s) {
             // The token is correctly signed and differs from a good one in its nonce alone, so
             // the actor stays "anonymous" even for a readable token.
             t.token_reply(t.claims(s, {{"nonce", "old"}}));
             return t.finish(s);
         },
         "id_token nonce does not match this login", "anonymous", false},
        {"no role",
         [](SigninTest& t, const Started& s) {
             // The name is empty, so the audit row falls back to preferred_username, "jdoe". A
             // login without a role is refused before a user row is written.
             t.token_reply(t.claims(s, {{"roles", {"other"}}, {"name", ""}, {"preferred_username", "jdoe"}}));
             return t.finish(s);
         },
         "your account has no role for this connector (role claim / role_map)", "jdoe", false},
        {"admin without MFA",
         [](SigninTest& t, const Started& s) {
             // Here amr is a single string, not a list, and "pwd" does not count as multi-factor.
             // The user row is already stored when this refusal comes, hence the true at the end.
             t.token_reply(t.claims(s, {{"roles", {"kelm-admin"}}, {"amr", "pwd"}}));
             return t.finish(s);
         },
         "administrators must sign in with multi-factor authentication (the identity provider did not report it)",
         "Ana", true},
        {"viewer made admin by override, without MFA",
         [](SigninTest& t, const Started& s) {
             // The account is created ahead of the login and then given the admin role by
             // override. The token still says viewer, so the refusal shows that the rule looks at
             // the role in force, not at the provider's.
             auto user = t.stores_.store->upsert_login_user("user-1", std::nullopt, std::nullopt, iam::Role::Viewer);
             EXPECT_TRUE(user);
             EXPECT_TRUE(t.stores_.store->update_user(user->id, iam::RoleOverrideChange{iam::Role::Admin}, {}));
             t.token_reply(t.claims(s));
             return t.finish(s);
         },
         "administrators must sign in with multi-factor authentication (the identity provider did not report it)",
         "Ana", true},
        {"disabled account",
         [](SigninTest& t, const Started& s) {
             auto user = t.stores_.store->upsert_login_user("user-1", std::nullopt, std::nullopt, iam::Role::Viewer);
             EXPECT_TRUE(user);
             EXPECT_TRUE(t.stores_.store->update_user(user->id, std::nullopt, true));
             // With name and email both null, the actor falls back to the subject, "user-1".
             t.token_reply(t.claims(s, {{"name", nullptr}, {"email", nullptr}}));
             return t.finish(s);
         },
         "this account is disabled", "user-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each row first tears that down and then
        // starts on an empty store; the counts of one audit row and at most one user depend on it.
        // now_ is not reset, so rows after the expiry case run on the later clock, which claims()
        // reads too.
        TearDown();
        SetUp();
        const Started s = login();
        const auto reply = c.run(*this, s);
        EXPECT_EQ(reply.status, 302);
        EXPECT_EQ(header_or_none(reply, "cache-control"), "no-store");
        EXPECT_EQ(header_or_none(reply, "location"),
                  "/?auth_error=" + iam::form_encode("Sign-in failed: " + c.message));
        // The state cookie is cleared on each refusal, even where the browser sent none, and no
        // session cookie comes with it.
        EXPECT_EQ(set_cookies(reply),
                  std::vector<std::string>{"kelm_oidc_state=; Path=/api/auth/oidc; Max-Age=0; HttpOnly; SameSite=Lax"});
        const auto rows = logins();
        // An ASSERT, because the lines below index rows[0].
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["actor"], c.actor);
        EXPECT_EQ(rows[0]["result"], "denied");
        EXPECT_EQ(rows[0]["detail"], (nlohmann::json{{"error", c.message}, {"via", "oidc"}}));
        auto users = stores_.store->list_users();
        ASSERT_TRUE(users);
        // Rows with a user expect exactly one: a login for an existing subject must update that
        // row, not add a second.
        EXPECT_EQ(users->size(), c.user_row ? 1u : 0u);
    }
}

TEST_F(SigninTest, RefusedStateCookieLeavesThePendingLogin) {
    const Started s = login();
    // This callback has the right state but no cookie. If it used up the pending login, anyone
    // holding the state could end it, and the proper callback below would fail.
    EXPECT_EQ(callback("?code=c&state=" + s.state, std::nullopt).status, 302);
    token_reply(claims(s));
    const auto done = finish(s);
    EXPECT_TRUE(set_cookies(done).at(0).starts_with("kelm_session=")) << header_or_none(done, "location");

    // Two logins in one browser: the cookie names the second, so the first
    // cannot finish.
    const Started first = login();
    // Both logins use the same cookie name and path, so in a browser the second value replaces the
    // first.
    const Started second = login();
    EXPECT_EQ(header_or_none(callback("?code=c&state=" + first.state, second.state), "location"),
              "/?auth_error=" + iam::form_encode("Sign-in failed: the login was not started in this browser (state "
                                                 "cookie missing); try again"));
}

TEST(SigninViews, ProviderRefresh) {
    struct Case {
        nlohmann::json reply;
        std::optional<std::string> token;
        // The expected lifetime in seconds after the limits are applied, counted from the time
        // passed in; nullopt means no expiry is kept.
        std::optional<std::int64_t> exp_secs;
    };
    // A number below 30 becomes 30 and one above 86400 becomes 86400, while 600 stays. A missing,
    // textual, fractional or oversized expires_in gives 3600. A refresh_token that is absent or
    // not a string drops the expiry too, whereas an empty string is kept as a token.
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
        // The second argument is the current time in milliseconds. For expires_in 10 the result is
        // 1000 + 30 * 1000 = 31000.
        const auto got = provider_refresh(cases[i].reply, 1000);
        EXPECT_EQ(got.refresh_token, cases[i].token) << i;
        EXPECT_EQ(got.token_exp,
                  cases[i].exp_secs ? std::optional<std::int64_t>(1000 + *cases[i].exp_secs * 1000) : std::nullopt)
            << i;
    }
}

TEST(SigninViews, AuthConfig) {
    config::AuthConfig auth;
    auth.token_login = false;
    // With no provider configured the "provider" key is left out altogether, not sent empty; the
    // login address is listed either way.
    EXPECT_EQ(auth_config_view(auth),
              (nlohmann::json{{"oidc", {{"enabled", false}, {"login_url", "/api/auth/oidc/login"}}},
                              {"token_login", false}}));
    // Each row is the configured name, the issuer and the expected label. A name is trimmed, and
    // one made of blanks counts as absent. From the issuer the scheme and path are dropped and the
    // port is kept; an issuer without a scheme works too, and a second "://" ends the host.
    const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> labels = {
        {"  Corp SSO ", "https://idp.example/realms/x", "Corp SSO"},
        {"   ", "https://idp.example:8443/realms/x", "idp.example:8443"},
        {std::nullopt, "https://idp.example", "idp.example"},
        {std::nullopt, "idp.example/realms", "idp.example"},
        {std::nullopt, "a://b://c/d", "b"},
    };
    for (const auto& [name, issuer, label] : labels) {
        auth.oidc = config::OidcConfig{};
        auth.oidc->provider_name = name;
        auth.oidc->issuer = issuer;
        EXPECT_EQ(auth_config_view(auth)["oidc"],
                  (nlohmann::json{{"enabled", true}, {"login_url", "/api/auth/oidc/login"}, {"provider", label}}))
            << issuer;
    }
}

TEST(SigninViews, Me) {
    // The kind is not set here, so this also pins down the default, "legacy".
    iam::Identity legacy;
    legacy.name = "api-token";
    legacy.role = iam::Role::Admin;
    EXPECT_EQ(me_view(legacy),
              (nlohmann::json{{"kind", "legacy"}, {"mfa", false}, {"name", "api-token"}, {"role", "admin"}}));
    iam::Identity token;
    token.kind = iam::Identity::Kind::Token;
    token.name = "ci";
    token.role = iam::Role::Operator;
    // The whole object is compared, so an email, csrf or session_expires_at key would fail this
    // case even with a null value.
    EXPECT_EQ(me_view(token),
              (nlohmann::json{{"kind", "token"}, {"mfa", false}, {"name", "ci"}, {"role", "operator"}}));
    iam::Identity user;
    user.kind = iam::Identity::Kind::User;
    user.name = "Ana";
    user.email = "ana@example.com";
    user.role = iam::Role::Editor;
    user.csrf = "c";
    user.session_expires_at = 42;
    user.mfa = true;
    // A user's view adds the CSRF token, the email and the session's end to the four common
    // fields.
    EXPECT_EQ(me_view(user), (nlohmann::json{{"csrf", "c"},
                                             {"email", "ana@example.com"},
                                             {"kind", "user"},
                                             {"mfa", true},
                                             {"name", "Ana"},
                                             {"role", "editor"},
                                             {"session_expires_at", 42}}));
}

TEST_F(SigninTest, LogoutEndsTheCookiesSession) {
    const Started s = login();
    token_reply(claims(s));
    const auto done = finish(s);
    const std::string cookie = set_cookies(done).at(0);
    // 13 is the length of "kelm_session=", so this takes the id up to the first ";".
    const std::string id = cookie.substr(13, cookie.find(';') - 13);
    // Makes sure the session exists beforehand; otherwise the check after the loop would pass
    // without a logout having done anything.
    ASSERT_TRUE(*stores_.store->session_user(core::sha256_hex(id)));

    struct Case {
        std::optional<bool> secure_cookie;
        std::vector<http::Header> headers;
        std::string cleared;
    };
    const std::string plain = "kelm_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
    // The first row ends the session. The other two send no session cookie and still get 200 and a
    // clearing cookie, with the flag decided by the setting first and the proxy hint second.
    const std::vector<Case> cases = {
        {std::nullopt, {{"Cookie", "kelm_session=" + id}}, plain},
        {std::nullopt, {{"X-Forwarded-Proto", "https"}}, plain + "; Secure"},
        {false, {{"X-Forwarded-Proto", "https"}}, plain},
    };
    for (const auto& c : cases) {
        auth_.secure_cookie = c.secure_cookie;
        // logout_reply reads this live state directly, so the setting is changed in place without
        // a rebuild; auth_ is kept in step with it.
        security_->iam->auth.secure_cookie = c.secure_cookie;
        const auto out = logout_reply(*security_, c.headers);
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(nlohmann::json::parse(out.body), (nlohmann::json{{"ok", true}}));
        EXPECT_EQ(set_cookies(out), std::vector<std::string>{c.cleared});
    }
    EXPECT_FALSE(*stores_.store->session_user(core::sha256_hex(id)));

    // A store that cannot delete changes nothing in the reply.
    ASSERT_TRUE(stores_.store->db().exec("DROP TABLE sessions"));
    // The loop's last row left secure_cookie at false, so the plain form without Secure is
    // expected. The browser loses its cookie even though the store could not delete the session.
    const auto out = logout_reply(*security_, {{"Cookie", "kelm_session=" + id}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(set_cookies(out), std::vector<std::string>{plain});
}

}  // namespace
}  // namespace kelm::api
