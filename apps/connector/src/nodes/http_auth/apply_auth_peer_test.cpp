// Authentication against the HTTP test peer (scripts/peers/http.sh): its
// token endpoint verifies our JWT assertions with jose, its OAuth 1.0a
// service recomputes our signature with oauth-1.0a, and its resource refuses
// expired tokens so the 401 repeat can be shown end to end.
#include <kelm_testing/checkout_paths.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/pem.h>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/peer_script_test_support.hpp"
#include "nodes/http_auth/apply_auth.hpp"
#include "nodes/http_auth/http_auth_test_support.hpp"

namespace kelm::pipeline::http_auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::test_support::key_values;
using core::test_support::run_script;
using testing_support::apply_once;
using testing_support::loopback_env;
using testing_support::run_tasks;

// Exercises apply_auth and forget_token_after_401 against an HTTP service that a shell script
// starts before a test and stops after it. The fixture reads the service's address from the
// script's output, sets the environment variables that the auth blocks refer to, and builds an env
// that allows those names. A test sets the peer's behaviour through its control paths,
// authenticates with apply_once, and judges the result by the resource's status or the list of
// paths the peer received. The env's token cache lives for the whole test, so the order of calls
// matters: a step starts from the slot state the step before it left.
const fs::path kPeerScript = kelm::checkout::source_dir() / "scripts/peers/http.sh";

// Writes just the public half of the key, which is all a verifier needs. The key stays owned by
// the caller.
std::string public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer refers to memory inside the BIO and the text has no terminating zero, so it is
    // copied by length, and before BIO_free releases it.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// gtest constructs a new fixture for every test, so the settings and cached tokens of one test do
// not reach the next.
class HttpPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto [rc, text] = run_script({fs::weakly_canonical(kPeerScript).string(), "start"});
        // Exit code 77 skips the test, and any other non-zero code fails it. Both macros return
        // from SetUp: the test body is then not run, but TearDown still is.
        if (rc == 77) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(rc, 0) << "peer script failed";
        peer_ = key_values(text);
        ASSERT_TRUE(peer_.contains("HTTP_PEER_URL"));
        url_ = peer_["HTTP_PEER_URL"];
        ::setenv("KELM_PEER_CLIENT_SECRET", "kelm-secret", 1);
        ::setenv("KELM_PEER_API_KEY", "kelm-api-key", 1);
        ::setenv("KELM_PEER_PASSWORD", "kelm-password", 1);
        ::setenv("KELM_PEER_CONSUMER_KEY", "kelm-consumer", 1);
        ::setenv("KELM_PEER_CONSUMER_SECRET", "kelm-consumer-secret", 1);
        ::setenv("KELM_PEER_TOKEN_ID", "kelm-token", 1);
        ::setenv("KELM_PEER_TOKEN_SECRET", "kelm-token-secret", 1);
        // KELM_PEER_PEM is allowed here although it is not set above; the JWT test sets it anew
        // for every key.
        env_ = loopback_env({"KELM_PEER_CLIENT_SECRET", "KELM_PEER_API_KEY", "KELM_PEER_PASSWORD", "KELM_PEER_PEM",
                             "KELM_PEER_CONSUMER_KEY", "KELM_PEER_CONSUMER_SECRET", "KELM_PEER_TOKEN_ID",
                             "KELM_PEER_TOKEN_SECRET"});
    }

    void TearDown() override {
        // When SetUp ended before it filled peer_, there is no directory to pass on and nothing to
        // stop.
        if (peer_.contains("HTTP_PEER_DIR"))
            run_script({fs::weakly_canonical(kPeerScript).string(), "stop", peer_["HTTP_PEER_DIR"]});
    }

    net::HttpResponse send(net::HttpRequest request) {
        const auto outcome = env_->client->send(request);
        // ASSERT macros need a function that returns void, so this one records the failure and
        // hands back a default response instead of reading an empty optional.
        EXPECT_TRUE(outcome.response) << outcome.detail;
        return outcome.response.value_or(net::HttpResponse{});
    }

    // Control posts do not count as received paths: the first test makes one and still expects
    // /oauth2/token alone in the list.
    void control(const std::string& family, const nlohmann::json& settings) {
        net::HttpRequest request{
            "POST", url_ + "/_control/" + family, {{"Content-Type", "application/json"}}, core::to_json_text(settings)};
        EXPECT_EQ(send(request).status, 200);
    }

    // The paths the peer received, in order.
    std::vector<std::string> paths() {
        const auto reply = send(net::HttpRequest{"GET", url_ + "/_requests", {}, std::nullopt});
        core::JsonTextSource source(reply.body);
        const auto all = source.read_json();
        std::vector<std::string> out;
        // An unreadable reply leaves the list empty, so the caller's comparison with the expected
        // paths fails.
        if (all)
            for (const auto& r : *all) out.push_back(r["path"].get<std::string>());
        return out;
    }

    // Needs a kind that fills in `authorization`; the optional is read without a check.
    int resource_status(const AppliedAuth& applied) {
        return send(net::HttpRequest{
                        "GET", url_ + "/api/resource", {{"Authorization", *applied.authorization}}, std::nullopt})
            .status;
    }

    // Sets no scope, so the cache key ends with an empty line. Specs built by separate calls are
    // equal in all key parts and share one slot.
    AuthSpec client_credentials() const {
        Oauth2ClientCredentials s;
        s.token_url = url_ + "/oauth2/token";
        s.client_id = "kelm-client";
        s.client_secret = "${KELM_PEER_CLIENT_SECRET}";
        return AuthSpec(s);
    }

    std::map<std::string, std::string> peer_;
    std::string url_;
    std::shared_ptr<node_env::HttpEnv> env_;
};

TEST_F(HttpPeer, TwentyConcurrentCallersOneTokenRequestAndOneRepeatAfter401) {
    const AuthSpec auth = client_credentials();
    std::vector<AuthResult<AppliedAuth>> results;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    // With the token answer held back by 200 ms, callers arrive while the fetch is still open.
    // Without a shared slot each of them would add its own /oauth2/token to the list.
    control("oauth2", {{"delay_ms", 200}});
    for (int i = 0; i < 20; ++i)
        tasks.emplace_back([&]() -> asio::awaitable<void> {
            // apply_auth takes the body by reference, so the optional lives in the coroutine
            // frame. The joined URL below is a temporary that lasts until the co_await expression
            // ends.
            std::optional<std::string> none;
            results.push_back(
                co_await apply_auth(std::chrono::seconds(5), auth, *env_, "GET", url_ + "/api/resource", none));
        });
    run_tasks(tasks);
    ASSERT_EQ(results.size(), 20u);
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(paths(), std::vector<std::string>{"/oauth2/token"});
    control("oauth2", {{"delay_ms", 0}});

    // The cached token is expired by the peer: the 401 drops it and the
    // repeated request carries a new one.
    const auto cached = apply_once(auth, *env_);
    ASSERT_TRUE(cached && !cached->token_use->fresh);
    EXPECT_EQ(resource_status(*cached), 200);
    // This changes the peer alone. The local slot still counts the token as valid, so without the
    // forget call below apply_once would hand out the refused token again.
    control("resource", {{"expire_all", true}});
    EXPECT_EQ(resource_status(*cached), 401);
    run_tasks({[&]() -> asio::awaitable<void> {
        co_await forget_token_after_401(*env_, *cached->token_use, std::chrono::seconds(5));
    }});
    const auto renewed = apply_once(auth, *env_);
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_TRUE(renewed->token_use->fresh);
    EXPECT_EQ(resource_status(*renewed), 200);
}

TEST_F(HttpPeer, AFailedTokenFetchLetsTheNextCallerTry) {
    control("oauth2", {{"refuse", 1}, {"refuse_status", 503}});
    const auto refused = apply_once(client_credentials(), *env_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().retryable);
    // The 503 was not kept in the slot: the second call has the same key, finds no token and
    // fetches one itself.
    const auto next = apply_once(client_credentials(), *env_);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(next->token_use->fresh);
}

TEST_F(HttpPeer, JwtAssertionsVerifiedWithJose) {
    struct Case {
        std::string algorithm;
        EVP_PKEY* key;
    };
    // Client id, key id and scope are the same in all cases, so the algorithm name alone separates
    // their cache slots. A second case with the same algorithm would be served from the cache, and
    // its key would never be checked.
    const Case cases[] = {
        {"PS256", testing_support::rsa_key(2048)},
        {"PS512", testing_support::rsa_key(3072)},
        {"ES256", testing_support::ec_key("P-256")},
        {"ES384", testing_support::ec_key("P-384")},
    };
    for (const auto& c : cases) {
        // The peer must know this case's public key before the assertion signed with the matching
        // private key arrives.
        control("oauth2", {{"jwt",
                            {{"public_key_pem", public_pem(c.key)},
                             {"algorithm", c.algorithm},
                             {"issuer", "kelm-client"},
                             {"key_id", "kid-1"}}}});
        ::setenv("KELM_PEER_PEM", testing_support::key_to_pem(c.key, testing_support::PemForm::pkcs8).c_str(), 1);
        const Oauth2JwtBearer block{.token_url = url_ + "/oauth2/token",
                                    .client_id = "kelm-client",
                                    .key_id = "kid-1",
                                    .private_key = "${KELM_PEER_PEM}",
                                    .algorithm = c.algorithm,
                                    .scope = "rest_webservices,restlets"};
        const auto applied = apply_once(AuthSpec(block), *env_);
        // EXPECT keeps the loop running to EVP_PKEY_free; an ASSERT would return and leak this key
        // and those of the remaining cases.
        EXPECT_TRUE(applied) << c.algorithm << ": " << (applied ? "" : applied.error().message);
        EVP_PKEY_free(c.key);
    }
}

TEST_F(HttpPeer, OAuth1SignatureRecomputedWithOauth10a) {
    const Oauth1Tba block{"KELM_SB1", "${KELM_PEER_CONSUMER_KEY}", "${KELM_PEER_CONSUMER_SECRET}",
                          "${KELM_PEER_TOKEN_ID}", "${KELM_PEER_TOKEN_SECRET}"};
    // The method is part of the signed text, so the header is made anew for each method and sent
    // with that same one.
    for (const std::string method : {"GET", "POST"}) {
        // The query is signed too, and q stands for "a b/c". Encoding its escapes once too often
        // or too rarely gives a different signature from the one the peer computes.
        const std::string url = url_ + "/oauth1/resource?script=12&deploy=1&q=a%20b%2Fc";
        const auto applied = apply_once(AuthSpec(block), *env_, method, url);
        ASSERT_TRUE(applied) << applied.error().message;
        // The "{}" body is sent but not signed: OAuth 1.0a covers form-encoded bodies, not JSON
        // ones.
        const auto reply = send(net::HttpRequest{method, url, {{"Authorization", *applied->authorization}}, "{}"});
        EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
    }
}

TEST_F(HttpPeer, LoginThenRefreshAfter401AndLoginAgainWhenRefreshIsRefused) {
    LoginBearer block;
    block.login_url = url_ + "/login";
    block.headers = {{"x-api-key", "${KELM_PEER_API_KEY}"}};
    block.body = nlohmann::json{{"user", "kelm-user"}, {"password", "${KELM_PEER_PASSWORD}"}};
    block.token_path = "data.token";
    block.expires_in_path = "expires_in";
    block.refresh_url = url_ + "/refresh";
    block.refresh_token_path = "data.refresh";
    const AuthSpec auth(block);

    const auto first = apply_once(auth, *env_);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->authorization, "Bearer login-1");
    // Forgetting acts on cached tokens and ignores fresh ones, so a second call is needed to get a
    // token use with `fresh` false.
    const auto cached = apply_once(auth, *env_);
    ASSERT_FALSE(cached->token_use->fresh);
    run_tasks({[&]() -> asio::awaitable<void> {
        co_await forget_token_after_401(*env_, *cached->token_use, std::chrono::seconds(5));
    }});
    // The slot carries a refresh token, so it was expired and not emptied. "refreshed-1" shows
    // that the refresh was used; a new login would have given "login-2".
    const auto refreshed = apply_once(auth, *env_);
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->authorization, "Bearer refreshed-1");
    EXPECT_EQ(resource_status(*refreshed), 200);

    control("login", {{"refuse_refresh", true}});
    const auto cached_again = apply_once(auth, *env_);
    ASSERT_FALSE(cached_again->token_use->fresh);
    run_tasks({[&]() -> asio::awaitable<void> {
        co_await forget_token_after_401(*env_, *cached_again->token_use, std::chrono::seconds(5));
    }});
    const auto relogged = apply_once(auth, *env_);
    ASSERT_TRUE(relogged) << relogged.error().message;
    EXPECT_EQ(relogged->authorization, "Bearer login-2");
    // In order: the first login, the refresh after the first forget, the resource check, the
    // refused refresh after the second forget, and the login that replaces it. The calls served
    // from the cache add no path.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/login", "/refresh", "/api/resource", "/refresh", "/login"}));
}

}  // namespace
}  // namespace kelm::pipeline::http_auth
