// Authenticating requests: the kinds that need no fetch, and the token kinds
// against a loopback token endpoint (one fetch per key however many callers
// wait, a failed fetch leaving the next waiter to try, the 401 slot rules).
#include "nodes/http_auth/apply_auth.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/json_text_reader.hpp"
#include "nodes/http_auth/doku_signature.hpp"
#include "nodes/http_auth/http_auth_test_support.hpp"
#include "nodes/http_auth/login_bearer.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::pipeline::http_auth {
namespace {

namespace asio = boost::asio;
using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using testing_support::apply_once;
using testing_support::loopback_env;
using testing_support::run_tasks;

// Checks apply_auth and forget_token_after_401 against loopback servers whose handlers play the
// token, login, refresh and resource endpoints. A test builds an env and an auth spec,
// authenticates through apply_once or several coroutines, and compares the headers, the secrets to
// mask, the token use and the requests the server recorded. The env's token cache is the shared
// state, so the order of calls within a test decides whether a token is fetched, reused, expired
// or renewed. Several handlers number their tokens with a counter, which makes the token text tell
// which fetch it came from. The tests about waiting drive an io_context by hand, to hold a slot's
// lock while another call queues for it.
constexpr std::string_view kTokenReply = R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600})";

// The values carry the characters that need care: a blank and a colon for percent-encoding, a
// quote and a backslash for JSON escaping. "svc" is short enough to stay out of the masked secrets
// of a login.
struct EnvVars {
    EnvVars() {
        ::setenv("KELM_AUTH_T_TOKEN", "tok-abcdef", 1);
        ::setenv("KELM_AUTH_T_USER", "svc", 1);
        ::setenv("KELM_AUTH_T_PASS", "pa:ss-word", 1);
        ::setenv("KELM_AUTH_T_ID", "cl ient", 1);
        ::setenv("KELM_AUTH_T_SECRET", "pa:ss", 1);
        ::setenv("KELM_AUTH_T_OTHER_SECRET", "other-secret", 1);
        ::setenv("KELM_AUTH_T_QUOTED", "a\"b\\c-key", 1);
    }
};

// Gives the allowlist for loopback_env and, through the static, sets the variables on the first
// call in the process. A test that expands one of these references needs both.
std::set<std::string> env_names() {
    static const EnvVars set_once;
    return {"KELM_AUTH_T_TOKEN",  "KELM_AUTH_T_USER",         "KELM_AUTH_T_PASS",  "KELM_AUTH_T_ID",
            "KELM_AUTH_T_SECRET", "KELM_AUTH_T_OTHER_SECRET", "KELM_AUTH_T_QUOTED"};
}

// An empty `scope` leaves the optional unset, so the form has no scope parameter at all. `secret`
// is a parameter so that two specs can differ in nothing else.
AuthSpec client_credentials(const std::string& base, std::string scope = "read write",
                            std::string secret = "${KELM_AUTH_T_SECRET}") {
    Oauth2ClientCredentials s;
    s.token_url = base + "/token";
    s.client_id = "${KELM_AUTH_T_ID}";
    s.client_secret = std::move(secret);
    if (!scope.empty()) s.scope = std::move(scope);
    return AuthSpec(s);
}

// Names no path for a lifetime, so none is read from the answer. One token path is written with a
// leading "$." and the other without; both lead to values under "data".
LoginBearer login_block(const std::string& base) {
    LoginBearer s;
    s.login_url = base + "/login";
    s.headers = {{"x-api-key", "${KELM_AUTH_T_TOKEN}"}};
    s.body = nlohmann::json{{"user", "${KELM_AUTH_T_USER}"}, {"password", "${KELM_AUTH_T_QUOTED}"}};
    s.token_path = "$.data.token";
    s.refresh_url = base + "/refresh";
    s.refresh_token_path = "data.refresh";
    return s;
}

// Invalid text is recorded as a failure and gives a null value, so that the caller's comparison
// fails as well.
nlohmann::json json_of(std::string_view text) {
    core::JsonTextSource source(text);
    auto value = source.read_json();
    EXPECT_TRUE(value) << text;
    return value ? *value : nlohmann::json();
}

TEST(ApplyAuth, KindsWithoutAFetch) {
    const auto env = loopback_env(env_names());
    {
        const auto applied = apply_once(AuthSpec(Bearer{"${KELM_AUTH_T_TOKEN}"}), *env);
        ASSERT_TRUE(applied) << applied.error().message;
        EXPECT_EQ(applied->authorization, "Bearer tok-abcdef");
        EXPECT_EQ(applied->secrets, std::vector<std::string>{"tok-abcdef"});
        // No token use means there is no slot to forget: after a 401 the node has no reason to
        // repeat the request.
        EXPECT_FALSE(applied->token_use);
    }
    {
        // The password's own colon is sent as it is.
        const auto applied = apply_once(AuthSpec(Basic{"${KELM_AUTH_T_USER}", "${KELM_AUTH_T_PASS}"}), *env);
        ASSERT_TRUE(applied) << applied.error().message;
        // A Basic credential is split at its first colon, so this one still reads as user "svc"
        // and password "pa:ss-word".
        EXPECT_EQ(applied->authorization, "Basic " + core::base64_encode("svc:pa:ss-word"));
        // The header's credential too: a refusing service may echo it.
        EXPECT_EQ(applied->secrets, (std::vector<std::string>{"pa:ss-word", core::base64_encode("svc:pa:ss-word")}));
    }
    {
        // The fields are realm, consumer key, consumer secret, token id and token secret. Only the
        // two secrets appear in the list to mask below, not the key or the id.
        const Oauth1Tba block{"123_SB1", "${KELM_AUTH_T_USER}", "${KELM_AUTH_T_PASS}", "${KELM_AUTH_T_TOKEN}",
                              "${KELM_AUTH_T_SECRET}"};
        const auto first = apply_once(AuthSpec(block), *env, "GET", "https://api.example/x?a=1");
        const auto second = apply_once(AuthSpec(block), *env, "GET", "https://api.example/x?a=1");
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(
            first->authorization->starts_with("OAuth realm=\"123_SB1\", oauth_consumer_key=\"svc\", oauth_nonce=\""));
        EXPECT_NE(first->authorization, second->authorization);  // fresh nonce each time
        EXPECT_EQ(first->secrets, (std::vector<std::string>{"pa:ss-word", "pa:ss"}));
    }
    {
        const std::optional<std::string> body = std::string(R"({"amount":1})");
        const auto applied = apply_once(AuthSpec(Doku{"MCH-1", "${KELM_AUTH_T_PASS}"}), *env, "POST",
                                        "https://api.example/pay?q=1", body);
        ASSERT_TRUE(applied) << applied.error().message;
        // An ASSERT, because the lines below index up to h[3]. They also depend on the order in
        // which the headers are returned.
        ASSERT_EQ(applied->headers.size(), 4u);
        // This kind authenticates through extra headers alone, so a caller must check
        // `authorization` before reading it.
        EXPECT_FALSE(applied->authorization);
        const auto& h = applied->headers;
        EXPECT_EQ(h[1].second.size(), 36u);
        // The expected signature is rebuilt from the values this very call sent in h[1] and h[2],
        // so no fixed text is needed. The signed path is "/pay", without the query "?q=1".
        const std::string text =
            doku_string_to_sign("MCH-1", h[1].second, h[2].second, "/pay", std::string_view(*body));
        EXPECT_EQ(h[3].second, doku_signature("pa:ss-word", text));
        EXPECT_EQ(applied->secrets, std::vector<std::string>{"pa:ss-word"});
    }
}

TEST(ApplyAuth, AnExpansionFailureEndsTheCallUnchangedAndFinal) {
    // The allowlist is empty here, so the reference is refused whether or not the variable is set
    // in the process.
    const auto env = loopback_env();
    const auto applied = apply_once(AuthSpec(Bearer{"${KELM_AUTH_T_TOKEN}"}), *env);
    ASSERT_FALSE(applied);
    // The message names the variable, never a value. The flag is false because a repeat would meet
    // the same allowlist.
    EXPECT_EQ(applied.error(),
              (AuthError{"environment variable ${KELM_AUTH_T_TOKEN} used by http auth is not allowed (add it to "
                         "transform.executor.http_env_allowlist)",
                         false}));
}

TEST(ClientCredentials, TwentyConcurrentCallersMakeOneTokenRequest) {
    LoopbackHttpServer server([](const SeenRequest&) {
        // Keeps the first fetch open for 200 ms, so that the other callers meet a slot in use and
        // not a finished token.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return CannedReply{200, std::string(kTokenReply)};
    });
    const auto env = loopback_env(env_names());
    const AuthSpec auth = client_credentials(server.url());
    std::vector<AuthResult<AppliedAuth>> results;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    for (int i = 0; i < 20; ++i)
        tasks.emplace_back([&]() -> asio::awaitable<void> {
            std::optional<std::string> none;
            // The tasks append without a lock, which holds only while run_tasks resumes them on a
            // single thread.
            results.push_back(
                co_await apply_auth(std::chrono::seconds(5), auth, *env, "GET", "https://api.example/", none));
        });
    run_tasks(tasks);
    ASSERT_EQ(server.requests().size(), 1u);
    ASSERT_EQ(results.size(), 20u);
    int fresh = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->authorization, "Bearer tok-1");
        // The client secret comes first and the token second. Callers served from the cache get
        // the same list, since their messages need the same masking.
        EXPECT_EQ(r->secrets, (std::vector<std::string>{"pa:ss", "tok-1"}));
        fresh += r->token_use->fresh ? 1 : 0;
    }
    // Only the caller that made the request has `fresh` set. The other nineteen read the slot
    // afterwards, and for them a 401 would justify a repeat.
    EXPECT_EQ(fresh, 1);

    // The request: Basic credentials percent-encoded before base64, form body.
    const SeenRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/token");
    // The id "cl ient" and the secret "pa:ss" are encoded first, so the only colon left is the
    // separator. Unencoded, a colon in the id would shift the split.
    EXPECT_EQ(seen.headers.at("authorization"), "Basic " + core::base64_encode("cl%20ient:pa%3Ass"));
    EXPECT_EQ(seen.headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.headers.at("accept"), "application/json");
    EXPECT_EQ(seen.body, "grant_type=client_credentials&scope=read%20write");
}

TEST(ClientCredentials, BodyClientAuthPutsTheCredentialsInTheForm) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, std::string(kTokenReply)}; });
    const auto env = loopback_env(env_names());
    // Takes the block back out of the spec to change one field. The empty scope explains why the
    // form below has no scope parameter.
    Oauth2ClientCredentials s = std::get<Oauth2ClientCredentials>(client_credentials(server.url(), ""));
    // The setting is accepted with blanks around it and in any letter case.
    s.client_auth = " Body ";
    ASSERT_TRUE(apply_once(AuthSpec(s), *env));
    const SeenRequest seen = server.requests().at(0);
    // The credentials travel in one place only: with the form in use there is no Authorization
    // header.
    EXPECT_EQ(seen.headers.count("authorization"), 0u);
    EXPECT_EQ(seen.body, "grant_type=client_credentials&client_id=cl%20ient&client_secret=pa%3Ass");
}

TEST(ClientCredentials, AFailedFetchLetsTheNextWaiterTry) {
    std::atomic<int> calls{0};
    LoopbackHttpServer server([&](const SeenRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Only the first request sees 0 and is refused; the second and later ones get a token. The
        // counter is atomic because the handler may run on the server's own thread.
        if (calls++ == 0) return CannedReply{503, "busy"};
        // Leaves out expires_in. The token is cached all the same, as the request count of two
        // shows.
        return CannedReply{200, R"({"access_token":"tok-2"})"};
    });
    const auto env = loopback_env(env_names());
    const AuthSpec auth = client_credentials(server.url());
    std::vector<AuthResult<AppliedAuth>> results;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.emplace_back([&]() -> asio::awaitable<void> {
            std::optional<std::string> none;
            results.push_back(
                co_await apply_auth(std::chrono::seconds(5), auth, *env, "GET", "https://api.example/", none));
        });
    run_tasks(tasks);
    // One refused fetch and one that succeeds. The three callers behind them are served from the
    // slot.
    EXPECT_EQ(server.requests().size(), 2u);
    ASSERT_EQ(results.size(), 5u);
    // Results are stored in the order in which the calls end. Entry 0 is the caller that got the
    // 503, entry 1 the waiter that fetched next, and entries 2 to 4 found its token in the cache.
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error(),
              (AuthError{"oauth2 token endpoint 127.0.0.1 returned 503 Service Unavailable: busy", true}));
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message;
        EXPECT_EQ(results[i]->authorization, "Bearer tok-2");
        EXPECT_EQ(results[i]->token_use->fresh, i == 1);
    }
}

// A 429 may pass and is marked retryable, like the 503 in the test above. A 400 and a 2xx answer
// without a usable token are final.
TEST(ClientCredentials, EndpointFailuresAndTheirRetryFlags) {
    struct Case {
        std::string name;
        CannedReply reply;
        AuthError expected;
    };
    // In the case across the cut, 197 characters and the five of "pa:ss" make 202, and masking
    // shortens them to 200. Cutting first could leave part of the secret, which would no longer
    // match and would show. In the last case the token sits inside an array, which is not
    // searched.
    const Case cases[] = {
        {"refused client, secret echoed", CannedReply{400, R"({"error":"invalid_client","client_secret":"pa:ss"})"},
         AuthError{
             R"(oauth2 token endpoint 127.0.0.1 returned 400 Bad Request: {"error":"invalid_client","client_secret":"***"})",
             false}},
        // Echoed where the excerpt's cut falls: masked whole before the cut.
        {"secret echoed across the cut", CannedReply{400, std::string(197, 'x') + "pa:ss"},
         AuthError{"oauth2 token endpoint 127.0.0.1 returned 400 Bad Request: " + std::string(197, 'x') + "***",
                   false}},
        {"the Basic header echoed",
         CannedReply{400, "you sent Basic " + core::base64_encode(core::percent_encode("cl ient") + ":" +
                                                                  core::percent_encode("pa:ss"))},
         AuthError{"oauth2 token endpoint 127.0.0.1 returned 400 Bad Request: you sent Basic ***", false}},
        {"too many requests", CannedReply{429, ""},
         AuthError{"oauth2 token endpoint 127.0.0.1 returned 429 Too Many Requests: ", true}},
        {"empty 2xx body", CannedReply{200, ""}, AuthError{"", false}},
        {"mac token", CannedReply{200, R"({"access_token":"t","token_type":"mac"})"},
         AuthError{"oauth2 token endpoint 127.0.0.1 issued a 'mac' token; only Bearer is supported", false}},
        {"no token", CannedReply{200, R"([{"access_token":"t"}])"},
         AuthError{"oauth2 token endpoint 127.0.0.1 response has no access_token", false}},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const SeenRequest&) { return c.reply; });
        // A new env for every case starts with an empty cache, so no case can be served by an
        // earlier one.
        const auto env = loopback_env(env_names());
        const auto applied = apply_once(client_credentials(server.url()), *env);
        ASSERT_FALSE(applied) << c.name;
        // An empty message marks the case whose text ends in the JSON parser's own wording; only
        // the part before it is compared.
        if (c.expected.message.empty()) {
            EXPECT_TRUE(applied.error().message.starts_with("oauth2 token endpoint 127.0.0.1 returned invalid JSON: "))
                << applied.error().message;
        } else {
            EXPECT_EQ(applied.error().message, c.expected.message) << c.name;
        }
        EXPECT_EQ(applied.error().retryable, c.expected.retryable) << c.name;
    }
}

TEST(ClientCredentials, LimitsOfTheExchange) {
    {
        LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{.hang = true}; });
        const auto env = loopback_env(env_names());
        // The 300 ms limit is the call's own, and the message repeats it. The error is retryable
        // because the endpoint may answer next time.
        const auto applied = apply_once(client_credentials(server.url()), *env, "GET", "https://api.example/",
                                        std::nullopt, std::chrono::milliseconds(300));
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), (AuthError{"oauth2 token request to 127.0.0.1 timed out after 300ms", true}));
    }
    {
        LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, std::string(kTokenReply)}; });
        auto env = loopback_env(env_names());
        // The env's cap on response bodies covers the token answer too. kTokenReply is far longer
        // than ten bytes, so the read ends with an error and not with cut-off JSON.
        env->max_response_bytes = 10;
        const auto applied = apply_once(client_credentials(server.url()), *env);
        ASSERT_FALSE(applied);
        EXPECT_EQ(
            applied.error(),
            (AuthError{"oauth2 token request to 127.0.0.1 failed: response larger than the 10-byte limit", true}));
    }
    {
        // A token URL whose host is not allowlisted: nothing is sent.
        LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, std::string(kTokenReply)}; });
        auto env = loopback_env(env_names());
        env->host_allowlist = {"idp.example"};
        const auto applied = apply_once(client_credentials(server.url()), *env);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), (AuthError{"http host '127.0.0.1' is not in the allowlist", false}));
        EXPECT_TRUE(server.requests().empty());
    }
}

// A client whose own time-out (200 ms) is shorter than the node's.
std::shared_ptr<node_env::HttpEnv> env_with_short_client_timeout() {
    auto env = loopback_env(env_names());
    auto options = net::client_builder();
    // A slow case answers after 700 ms, so it can succeed only if the call's 3000 ms replaces this
    // limit. If the client's default applied, it would end after 200 ms.
    options.request_timeout = std::chrono::milliseconds(200);
    options.follow_redirects = false;
    auto client = net::HttpClient::build(options);
    EXPECT_TRUE(client) << client.error().message;
    env->client = *client;
    return env;
}

TEST(TokenRequests, RunUnderTheNodeTimeoutAndBodyCapNotTheClientDefaults) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        bool login;  // login_bearer, else oauth2_client_credentials
        CannedReply reply;
        milliseconds delay;
        milliseconds timeout;
        std::uint64_t max_bytes;
        std::optional<AuthError> expected;  // none: a token
    };
    const std::string login_reply = R"({"data":{"token":"login-1"}})";
    // The slow answers are tried for both kinds, since a token request and a login must each carry
    // the node's limit. The hanging login ends after 500 ms: later than the client's 200 ms, and
    // with the call's own figure in the message.
    const Case cases[] = {
        {"slow token endpoint within the node's time-out", false, CannedReply{200, std::string(kTokenReply)},
         milliseconds(700), milliseconds(3000), 1 << 20, std::nullopt},
        {"slow login endpoint within the node's time-out", true, CannedReply{200, login_reply}, milliseconds(700),
         milliseconds(3000), 1 << 20, std::nullopt},
        {"login endpoint that never answers", true, CannedReply{.hang = true}, milliseconds(0), milliseconds(500),
         1 << 20, AuthError{"login request to 127.0.0.1 timed out after 500ms", true}},
        // Read whole, this answer would end as a short transfer; capped, the
        // read stops at the limit.
        {"answer past the cap", false, CannedReply{.body = std::string(100, 'x'), .announced_length = 100000},
         milliseconds(0), milliseconds(3000), 10,
         AuthError{"oauth2 token request to 127.0.0.1 failed: response larger than the 10-byte limit", true}},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&c](const SeenRequest&) {
            std::this_thread::sleep_for(c.delay);
            return c.reply;
        });
        auto env = env_with_short_client_timeout();
        env->max_response_bytes = c.max_bytes;
        // Both kinds point at the same server, whose handler ignores the path, so the reply alone
        // decides the case.
        const AuthSpec auth = c.login ? AuthSpec(login_block(server.url())) : client_credentials(server.url());
        const auto applied = apply_once(auth, *env, "GET", "https://api.example/", std::nullopt, c.timeout);
        if (c.expected) {
            ASSERT_FALSE(applied) << c.name;
            EXPECT_EQ(applied.error(), *c.expected) << c.name;
        } else {
            // gtest evaluates the streamed text only when the expectation fails, so error() is not
            // read on a result that holds a value.
            EXPECT_TRUE(applied) << c.name << ": " << applied.error().message;
        }
    }
}

TEST(ClientCredentials, SlotsAreSharedByTokenSettingsNotBySecret) {
    std::atomic<int> calls{0};
    LoopbackHttpServer server([&](const SeenRequest&) {
        // The lifetime is sent as a string, not a number. It is still accepted, as the second call
        // finds the token in the cache.
        return CannedReply{200, R"({"access_token":"tok-)" + std::to_string(++calls) + R"(","expires_in":"120"})"};
    });
    const auto env = loopback_env(env_names());
    const auto a = apply_once(client_credentials(server.url()), *env);
    // Same token URL, client id and scope but another secret: the key leaves the secret out, so
    // this call gets "tok-1" without a request of its own.
    const auto b = apply_once(client_credentials(server.url(), "read write", "${KELM_AUTH_T_OTHER_SECRET}"), *env);
    // Another scope gives another key, hence a second slot and a second request.
    const auto c = apply_once(client_credentials(server.url(), "admin"), *env);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->authorization, "Bearer tok-1");
    EXPECT_EQ(b->authorization, "Bearer tok-1");
    EXPECT_FALSE(b->token_use->fresh);
    EXPECT_EQ(c->authorization, "Bearer tok-2");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(env->token_cache.size(), 2u);
    // The key holds the expanded client id "cl ient", not the reference, so specs that reach the
    // same id in different ways share a slot.
    EXPECT_EQ(a->token_use->cache_key, server.url() + "/token\ncl ient\nread write");
}

TEST(ClientCredentials, ATokenOfLifetimeZeroServesOnlyTheCallThatFetchedIt) {
    std::atomic<int> calls{0};
    LoopbackHttpServer server([&](const SeenRequest&) {
        return CannedReply{200, R"({"access_token":"tok-)" + std::to_string(++calls) + R"(","expires_in":0})"};
    });
    const auto env = loopback_env(env_names());
    const auto first = apply_once(client_credentials(server.url()), *env);
    // The zero lifetime does not fail the first call, which still gets "tok-1". For this one the
    // stored token is already expired, and with no refresh token the whole fetch is repeated.
    const auto second = apply_once(client_credentials(server.url()), *env);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->authorization, "Bearer tok-2");
    EXPECT_TRUE(second->token_use->fresh);
}

TEST(JwtBearer, TheTokenRequestCarriesOnlyTheSignedAssertion) {
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, std::string(kTokenReply)}; });
    EVP_PKEY* key = testing_support::ec_key("P-384");
    ::setenv("KELM_AUTH_T_PEM", testing_support::key_to_pem(key, testing_support::PemForm::pkcs8).c_str(), 1);
    // The key can go before the signing, because the environment holds its own copy of the PEM
    // text and the assertion is signed from that.
    EVP_PKEY_free(key);
    auto names = env_names();
    // The name must be in the set before the env is built, or the private key reference would be
    // refused.
    names.insert("KELM_AUTH_T_PEM");
    const auto env = loopback_env(names);
    // Two settings are normalised on the way: "es384" becomes "ES384", and a scope of nothing but
    // a comma and blanks falls back to "rest_webservices". The cache key and the claims below show
    // the results.
    const Oauth2JwtBearer block{.token_url = server.url() + "/token",
                                .client_id = "client-1",
                                .key_id = "kid-7",
                                .private_key = "${KELM_AUTH_T_PEM}",
                                .algorithm = "es384",
                                .scope = " , "};
    const auto applied = apply_once(AuthSpec(block), *env);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->token_use->cache_key,
              "jwt\n" + server.url() + "/token\nclient-1\nkid-7\nES384\nrest_webservices");
    EXPECT_EQ(applied->secrets.size(), 2u);  // the key text, then the token
    const SeenRequest seen = server.requests().at(0);
    // The signed assertion takes the place of a client secret, so no Basic header is sent.
    EXPECT_EQ(seen.headers.count("authorization"), 0u);
    const std::string prefix =
        "grant_type=client_credentials&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-"
        "bearer&client_assertion=";
    ASSERT_TRUE(seen.body.starts_with(prefix)) << seen.body;
    const std::string assertion = seen.body.substr(prefix.size());
    // A compact JWT is header, claims and signature joined by dots. The base64url alphabet has no
    // dot, so the first two found are the separators.
    const auto dot1 = assertion.find('.');
    const auto dot2 = assertion.find('.', dot1 + 1);
    auto decode = [](std::string_view part) {
        auto bytes = core::base64_decode_unpadded(part, core::Base64Alphabet::url_safe);
        EXPECT_TRUE(bytes);
        return std::string(bytes->begin(), bytes->end());
    };
    // Compared as text, so the order of the members and the absence of blanks are checked as well.
    EXPECT_EQ(decode(assertion.substr(0, dot1)), R"({"alg":"ES384","kid":"kid-7","typ":"JWT"})");
    const nlohmann::json claims = json_of(decode(assertion.substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(claims["aud"], server.url() + "/token");
    EXPECT_EQ(claims["iss"], "client-1");
    EXPECT_EQ(claims["scope"], nlohmann::json::array({"rest_webservices"}));
    // The assertion is valid for 300 seconds. Comparing the difference keeps the test independent
    // of the clock.
    EXPECT_EQ(claims["exp"].get<std::uint64_t>() - claims["iat"].get<std::uint64_t>(), 300u);
    // A JWT carries an ECDSA signature as two plain numbers of fixed width, for P-384 48 + 48 = 96
    // bytes. The DER form that OpenSSL produces would be longer and vary in length.
    EXPECT_EQ(decode(assertion.substr(dot2 + 1)).size(), 96u);
}

TEST(TokenSlotAfter401, ACachedTokenIsDroppedOnceAndARenewedOneIsLeftAlone) {
    std::atomic<int> calls{0};
    LoopbackHttpServer server([&](const SeenRequest&) {
        return CannedReply{200, R"({"access_token":"tok-)" + std::to_string(++calls) + R"("})"};
    });
    const auto env = loopback_env(env_names());
    const AuthSpec auth = client_credentials(server.url());
    const auto fetched = apply_once(auth, *env);
    // Both results hold "tok-1" and the same key; they differ only in `fresh`, which decides
    // whether forgetting acts.
    const auto cached = apply_once(auth, *env);
    ASSERT_TRUE(fetched && cached);
    ASSERT_FALSE(cached->token_use->fresh);

    // A 401 to a freshly fetched token changes nothing.
    run_tasks({[&]() -> asio::awaitable<void> {
        co_await forget_token_after_401(*env, *fetched->token_use, std::chrono::seconds(5));
    }});
    // Had the slot been emptied, this call would have fetched and reported a fresh token.
    EXPECT_FALSE(apply_once(auth, *env)->token_use->fresh);

    run_tasks({[&]() -> asio::awaitable<void> {
        co_await forget_token_after_401(*env, *cached->token_use, std::chrono::seconds(5));
    }});
    const auto renewed = apply_once(auth, *env);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->authorization, "Bearer tok-2");
    EXPECT_TRUE(renewed->token_use->fresh);

    // A late 401 for the old token must not drop the renewed one.
    run_tasks({[&]() -> asio::awaitable<void> {
        // The used token is "tok-1" while the slot now holds "tok-2". The comparison of the two
        // protects the renewed token; dropping by key alone would cost another fetch.
        co_await forget_token_after_401(*env, *cached->token_use, std::chrono::seconds(5));
    }});
    const auto after = apply_once(auth, *env);
    EXPECT_EQ(after->authorization, "Bearer tok-2");
    EXPECT_FALSE(after->token_use->fresh);
    // One request for "tok-1" and one for "tok-2"; the other calls were served from the slot.
    EXPECT_EQ(server.requests().size(), 2u);
}

// The slot is held across a fetch, and each caller behind a failed one
// fetches in turn: a wait longer than the call's own time ends the call, so
// the k-th of them does not end after k time-outs.
TEST(TokenSlot, AWaitForTheSlotEndsWithTheCallsTime) {
    LoopbackHttpServer server([&](const SeenRequest&) { return CannedReply{200, std::string(kTokenReply)}; });
    const auto env = loopback_env(env_names());
    const AuthSpec auth = client_credentials(server.url());
    const auto fetched = apply_once(auth, *env);
    ASSERT_TRUE(fetched) << fetched.error().message;
    // The entry is the very slot that apply_auth uses for this key, so a lock taken on it here
    // blocks the call below.
    const auto slot = env->token_cache.entry(fetched->token_use->cache_key);
    // With no token in the slot, the call would have to fetch once it got the lock. The request
    // count at the end shows that it never got that far.
    slot->token.reset();

    asio::io_context io;
    std::optional<node_env::SemaphorePermit> held;
    // The permit is moved out of the coroutine into `held`, so the lock stays taken after the
    // coroutine has ended.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { held = co_await slot->lock.acquire(); }, asio::detached);
    // poll runs what is ready and does not block. The lock is free, so the permit is there when it
    // returns.
    io.poll();
    ASSERT_TRUE(held && *held);
    std::optional<AuthResult<AppliedAuth>> applied;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            applied =
                co_await apply_auth(std::chrono::milliseconds(100), auth, *env, "GET", server.url(), std::nullopt);
        },
        asio::detached);
    // The context stopped when it ran out of work, and without restart the next run would return
    // at once.
    io.restart();
    // Ten seconds is only a bound for a wait that never ends. The run returns as soon as the call
    // gives up, after about 100 ms.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(applied.has_value()) << "the wait for the slot never ended";
    // The limit covers the wait for the lock and not just the request. The holder may finish
    // later, so the error is retryable.
    EXPECT_EQ(*applied, std::unexpected(AuthError{"authentication timed out after 100ms waiting for the token", true}));
    EXPECT_EQ(server.requests().size(), 1u) << "only the first fetch";
}

// A call cancelled while another holds the token's slot (its node's time
// ran out) must neither read nor change the slot: the holder may be writing it.
TEST(TokenSlotAfter401, ACancelledWaitForTheSlotLeavesItAlone) {
    LoopbackHttpServer server([&](const SeenRequest&) { return CannedReply{200, std::string(kTokenReply)}; });
    const auto env = loopback_env(env_names());
    const AuthSpec auth = client_credentials(server.url());
    const auto fetched = apply_once(auth, *env);
    // Needed for the forget call below: with the fresh token use it would do nothing, whether
    // cancelled or not.
    const auto cached = apply_once(auth, *env);
    ASSERT_TRUE(fetched && cached);
    const auto slot = env->token_cache.entry(cached->token_use->cache_key);

    asio::io_context io;
    std::optional<node_env::SemaphorePermit> held;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { held = co_await slot->lock.acquire(); }, asio::detached);
    io.poll();
    ASSERT_TRUE(held && *held);

    std::optional<AuthResult<AppliedAuth>> applied;
    bool forgot = false;
    // Each coroutine needs its own signal, because a cancellation slot holds one handler at a
    // time. The signals must also outlive the operations bound to them.
    asio::cancellation_signal cancel_apply;
    asio::cancellation_signal cancel_forget;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            applied = co_await apply_auth(std::chrono::seconds(5), auth, *env, "GET", server.url(), std::nullopt);
        },
        asio::bind_cancellation_slot(cancel_apply.slot(), asio::detached));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await forget_token_after_401(*env, *cached->token_use, std::chrono::seconds(5));
            forgot = true;
        },
        asio::bind_cancellation_slot(cancel_forget.slot(), asio::detached));
    io.restart();
    io.poll();
    // Without this check the test could pass on a call that had ended before it was cancelled.
    ASSERT_FALSE(applied.has_value()) << "both wait for the slot";
    // A coroutine started with co_spawn reacts to terminal cancellation by default; weaker kinds
    // would be filtered out.
    cancel_apply.emit(asio::cancellation_type::terminal);
    cancel_forget.emit(asio::cancellation_type::terminal);
    io.restart();
    // emit only requests the cancellation. The coroutines finish when their handlers run here.
    io.poll();
    ASSERT_TRUE(applied.has_value());
    // Cancellation comes back as an ordinary retryable error and not as an exception.
    EXPECT_EQ(*applied, std::unexpected(AuthError{"authentication cancelled", true}));
    // The flag is set after the co_await, so the forget call also returned normally, without
    // having had the lock.
    EXPECT_TRUE(forgot);
    // The permit must go before the next apply_once, which takes the same lock and would otherwise
    // wait until its time ran out.
    held.reset();

    ASSERT_TRUE(slot->token.has_value()) << "the token was dropped without the slot";
    const auto after = apply_once(auth, *env);
    EXPECT_EQ(after->authorization, "Bearer tok-1");
    EXPECT_FALSE(after->token_use->fresh);
    // The token from the first fetch is still served, so neither cancelled call dropped it or
    // requested another.
    EXPECT_EQ(server.requests().size(), 1u);
}

// How the http node is expected to call in: authenticate, send, and after a
// 401 to a cached token forget it, authenticate again and send once more.
asio::awaitable<int> call_like_the_node(const AuthSpec& auth, const node_env::HttpEnv& env, const std::string& url,
                                        std::vector<std::string>& tokens_sent) {
    const std::optional<std::string> none;
    bool repeated = false;
    while (true) {
        auto applied = co_await apply_auth(std::chrono::seconds(5), auth, env, "GET", url, none);
        // -1 stands for a failed authentication and cannot be mistaken for an HTTP status.
        if (!applied) co_return -1;
        net::HttpRequest request;
        request.url = url;
        request.headers.emplace_back("Authorization", *applied->authorization);
        tokens_sent.push_back(applied->token_use->token);
        const int status = env.client->send(request).response->status;
        // Ends on any status but 401, on the second attempt, or when the refused token was just
        // fetched, since another new one would promise no better. The token use is tested for
        // presence before `fresh` is read.
        if (status != 401 || repeated || !applied->token_use || applied->token_use->fresh) co_return status;
        co_await forget_token_after_401(env, *applied->token_use, std::chrono::seconds(5));
        repeated = true;
    }
}

TEST(TokenSlotAfter401, TheNodeRepeatsOnceWithANewTokenOnlyWhenTheTokenCameFromTheCache) {
    // Counts the tokens handed out and also tells the resource which one to accept, so raising it
    // makes every earlier token invalid.
    std::atomic<int> issued{0};
    std::atomic<bool> refuse_all{false};
    LoopbackHttpServer server([&](const SeenRequest& seen) {
        if (seen.target == "/token")
            return CannedReply{200, R"({"access_token":"tok-)" + std::to_string(++issued) + R"("})"};
        // The resource accepts only the newest token.
        const bool ok = !refuse_all && seen.headers.at("authorization") == "Bearer tok-" + std::to_string(issued);
        return CannedReply{ok ? 200 : 401, ""};
    });
    const auto env = loopback_env(env_names());
    const AuthSpec auth = client_credentials(server.url());
    const std::string resource = server.url() + "/resource";
    std::vector<std::string> sent;
    std::vector<int> statuses;
    // The three calls run one after another in a single coroutine, so each starts with the token
    // the one before left in the slot.
    run_tasks({[&]() -> asio::awaitable<void> {
        statuses.push_back(co_await call_like_the_node(auth, *env, resource, sent));  // fetches tok-1
        // Raises the count from 1 to 2 without issuing a token. "tok-1" is now refused, and the
        // next fetch gives "tok-3".
        ++issued;  // the provider has moved on: tok-1 is refused from now on
        statuses.push_back(co_await call_like_the_node(auth, *env, resource, sent));  // cached, 401, repeat
        refuse_all = true;
        statuses.push_back(co_await call_like_the_node(auth, *env, resource, sent));  // cached, 401, repeat, 401
    }});
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 401}));
    // The first call sends tok-1. The second sends tok-1 again, gets a 401 and repeats with tok-3.
    // The third sends tok-3, then tok-4, and stops at the second 401.
    EXPECT_EQ(sent, (std::vector<std::string>{"tok-1", "tok-1", "tok-3", "tok-3", "tok-4"}));
}

TEST(LoginBearer, LoginRequestRefreshAfter401AndLoginWhenTheRefreshIsRefused) {
    std::atomic<int> logins{0};
    std::atomic<bool> refuse_refresh{true};
    LoopbackHttpServer server([&](const SeenRequest& seen) {
        if (seen.target == "/refresh") {
            if (refuse_refresh) return CannedReply{400, R"({"error":"invalid_grant"})"};
            // Sends no new refresh token, so the stored one has to be kept for later refreshes.
            return CannedReply{200, R"({"data":{"token":"refreshed-1"}})"};
        }
        const std::string n = std::to_string(++logins);
        // The login number appears in both tokens, which lets the test tell which login a refresh
        // token came from.
        return CannedReply{200, R"({"data":{"token":"login-)" + n + R"(","refresh":"refresh-)" + n + R"("}})"};
    });
    const auto env = loopback_env(env_names());
    const AuthSpec auth(login_block(server.url()));

    const auto first = apply_once(auth, *env);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->authorization, "Bearer login-1");
    const SeenRequest login = server.requests().at(0);
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.headers.at("x-api-key"), "tok-abcdef");
    EXPECT_EQ(login.headers.at("content-type"), "application/json");
    // The inserted password contains a quote and a backslash. Reading back the raw value shows
    // that it was escaped on insertion and left the JSON valid.
    EXPECT_EQ(json_of(login.body), (nlohmann::json{{"password", "a\"b\\c-key"}, {"user", "svc"}}));
    // Inserted values and their JSON-escaped forms are masked; "svc" is too short.
    EXPECT_EQ(first->secrets, (std::vector<std::string>{"tok-abcdef", R"(a\"b\\c-key)", "a\"b\\c-key", "login-1"}));

    // Comes from the cache, so the forget call below acts on it.
    const auto cached = apply_once(auth, *env);
    ASSERT_FALSE(cached->token_use->fresh);
    run_tasks({[&]() -> asio::awaitable<void> {
        co_await forget_token_after_401(*env, *cached->token_use, std::chrono::seconds(5));
    }});

    // Marked expired, not dropped: the refresh goes first, is refused, and the
    // login follows without an error.
    const auto relogged = apply_once(auth, *env);
    ASSERT_TRUE(relogged) << relogged.error().message;
    EXPECT_EQ(relogged->authorization, "Bearer login-2");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The refresh is a GET without a body that carries the refresh token as its bearer credential,
    // not the expired access token.
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/refresh");
    EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer refresh-1");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[2].target, "/login");

    // An accepted refresh replaces the token and keeps the old refresh token.
    refuse_refresh = false;
    // The slot holds "login-2" from the second login, so this call sends no request and gives a
    // token use that can be forgotten.
    const auto again = apply_once(auth, *env);
    run_tasks({[&]() -> asio::awaitable<void> {
        co_await forget_token_after_401(*env, *again->token_use, std::chrono::seconds(5));
    }});
    const auto refreshed = apply_once(auth, *env);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->authorization, "Bearer refreshed-1");
    seen = server.requests();
    // The login, the refused refresh, the second login and the accepted refresh. A renewed login
    // here would mean that the refresh was skipped.
    ASSERT_EQ(seen.size(), 4u);
    // The second login replaced the refresh token together with the token, so "refresh-2" is used
    // and not the refused "refresh-1".
    EXPECT_EQ(seen[3].headers.at("authorization"), "Bearer refresh-2");
}

TEST(LoginBearer, LoginFailuresCarryTheirKindAndHost) {
    // The path exists but holds a number. Only a string counts as a token, so the value is
    // reported as absent and not turned into "5".
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, R"({"data":{"token":5}})"}; });
    const auto env = loopback_env(env_names());
    const auto applied = apply_once(AuthSpec(login_block(server.url())), *env);
    ASSERT_FALSE(applied);
    // The message shows the path as it was configured, with its "$.", and the host without the
    // port.
    EXPECT_EQ(applied.error(), (AuthError{"login response from 127.0.0.1 has no token at '$.data.token'", false}));
}

TEST(LoginBearer, ARefusedLoginUrlDoesNotShowTheValuesItsReferencesInserted) {
    const auto env = loopback_env(env_names());
    // Port 99999 is above the highest valid port, 65535, so the URL is refused before any
    // connection and no server is needed.
    LoginBearer block = login_block("http://127.0.0.1:99999");
    block.login_url = "http://127.0.0.1:99999/login?key=${KELM_AUTH_T_TOKEN}";
    const auto applied = apply_once(AuthSpec(block), *env);
    ASSERT_FALSE(applied);
    // The same URL would be refused again, so the failure is final.
    EXPECT_FALSE(applied.error().retryable);
    EXPECT_TRUE(applied.error().message.starts_with("invalid http node url 'http://127.0.0.1:99999/login?key=***': "))
        << applied.error().message;
    // The check above covers only the start of the message; this one makes sure that the detail
    // after it does not repeat the value either.
    EXPECT_EQ(applied.error().message.find("tok-abcdef"), std::string::npos);
}

}  // namespace
}  // namespace kelm::pipeline::http_auth
