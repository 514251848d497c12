// The http and soap node against the test peers: the HTTP peer's token
// endpoint and protected resource (scripts/peers/http.sh) and the SOAP
// peer's order service of both versions (scripts/peers/soap.sh).
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/blocking_pool_test_support.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/peer_script_test_support.hpp"
#include "core/record_read.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/http/http_node_test_support.hpp"

namespace kelm::pipeline::nodes::http {
namespace {

using core::test_support::PeerStart;
using nlohmann::json;
using testing_support::run_node;

std::shared_ptr<node_env::HttpEnv> loopback_env() {
    auto env = std::make_shared<node_env::HttpEnv>();
    auto options = net::client_builder();
    options.request_timeout = std::chrono::seconds(10);
    options.follow_redirects = false;
    auto client = net::HttpClient::build(options);
    EXPECT_TRUE(client) << client.error().message;
    env->client = *client;
    env->host_allowlist = {"127.0.0.1"};
    env->env_names = {"KELM_PEER_CLIENT_SECRET"};
    env->max_response_bytes = 1 << 20;
    env->timeout = std::chrono::seconds(5);
    env->slots = node_env::AsyncSemaphore(8);
    return env;
}

template <class Spec>
HttpNodeConfig compiled(const json& v) {
    auto spec = core::read_json_value<Spec>(v);
    EXPECT_TRUE(spec) << v.dump() << ": " << (spec ? "" : spec.error().with_path());
    if (!spec) return {};
    Result<HttpNodeConfig> config = fail("unset");
    if constexpr (std::is_same_v<Spec, HttpNodeSpec>)
        config = spec->check();
    else
        config = compile_soap_node(*spec);
    EXPECT_TRUE(config) << (config ? "" : config.error().message);
    return config ? *config : HttpNodeConfig{};
}

class HttpNodePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new PeerStart(core::test_support::start_peer_script("http.sh")); }
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("http.sh", peer_->env["HTTP_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override {
        if (peer_->status == 77) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(peer_->status, 0) << "scripts/peers/http.sh start failed";
        url_ = peer_->env["HTTP_PEER_URL"];
        ::setenv("KELM_PEER_CLIENT_SECRET", "kelm-secret", 1);
        env_ = loopback_env();
    }

    void control(const std::string& family, const json& settings) {
        const auto outcome = env_->client->send({"POST",
                                                 url_ + "/_control/" + family,
                                                 {{"Content-Type", "application/json"}},
                                                 core::to_json_text(settings)});
        ASSERT_TRUE(outcome.response) << outcome.detail;
        EXPECT_EQ(outcome.response->status, 200);
    }

    // The paths of the requests the peer recorded, in order.
    std::vector<std::string> paths() {
        const auto outcome = env_->client->send({"GET", url_ + "/_requests", {}, std::nullopt});
        std::vector<std::string> out;
        if (!outcome.response) return out;
        if (auto all = core::parse_json_text(outcome.response->body))
            for (const auto& r : *all) out.push_back(r["path"].get<std::string>());
        return out;
    }

    static inline PeerStart* peer_ = nullptr;
    std::string url_;
    std::shared_ptr<node_env::HttpEnv> env_;
};

TEST_F(HttpNodePeer, ACachedTokenRefusedOnceIsRenewedAndTheCallRepeatedOnce) {
    const HttpNode node(compiled<HttpNodeSpec>({{"id", "n1"},
                                                {"url", url_ + "/api/resource"},
                                                {"auth",
                                                 {{"type", "oauth2_client_credentials"},
                                                  {"token_url", url_ + "/oauth2/token"},
                                                  {"client_id", "kelm-client"},
                                                  {"client_secret", "${KELM_PEER_CLIENT_SECRET}"}}}}),
                        http_node_shared(env_));
    const auto before = paths().size();
    const auto first = run_node(node, json::object());
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_EQ(first.record()["ok"], true);

    // The peer forgets every token: the cached one is refused, dropped, a
    // new one fetched and the call sent once more under the same permit.
    control("resource", {{"expire_all", true}});
    const auto second = run_node(node, json::object());
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_NE(second.record()["token"], first.record()["token"]);
    auto seen = paths();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(seen, (std::vector<std::string>{"/oauth2/token", "/api/resource", "/api/resource", "/oauth2/token",
                                              "/api/resource"}));
    EXPECT_EQ(env_->slots.available(), 8u);
}

// The call threads are shared with other nodes' calls: a request still
// queued when its time is up is given up and never sent later, so the
// record's retry is the only request the service sees.
TEST_F(HttpNodePeer, ARequestStillQueuedWhenItsWaitEndsIsNeverSent) {
    core::test_support::HeldPool held;
    env_->calls = held.pool();
    const HttpNode node(
        compiled<HttpNodeSpec>({{"id", "n1"}, {"method", "POST"}, {"url", url_ + "/api/resource"}, {"timeout_ms", 200}}),
        http_node_shared(env_));
    const auto before = paths().size();
    const auto ran = run_node(node, json::object());
    EXPECT_TRUE(ran.retryable()) << ran.message();
    EXPECT_TRUE(ran.message().ends_with("timed out after 200ms")) << ran.message();
    held.release_and_drain();
    EXPECT_EQ(paths().size(), before);
}

TEST_F(HttpNodePeer, ABearerTokenRefusedIsNotRepeated) {
    const HttpNode node(
        compiled<HttpNodeSpec>({{"id", "n1"},
                                {"url", url_ + "/api/resource"},
                                {"auth", {{"type", "bearer"}, {"token", "${KELM_PEER_CLIENT_SECRET}"}}}}),
        http_node_shared(env_));
    const auto before = paths().size();
    const auto ran = run_node(node, json::object());
    ASSERT_TRUE(ran.final()) << ran.message();
    EXPECT_EQ(ran.message(),
              "http GET 127.0.0.1 returned 401 Unauthorized (bearer): the bearer token was rejected (expired or "
              "revoked?): {\"error\":\"invalid_token\"}");
    EXPECT_EQ(paths().size(), before + 1);
}

class SoapNodePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new PeerStart(core::test_support::start_peer_script("soap.sh")); }
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("soap.sh", peer_->env["SOAP_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override {
        if (peer_->status == 77) GTEST_SKIP() << "the SOAP peer is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(peer_->status, 0) << "scripts/peers/soap.sh start failed";
        url_ = peer_->env["SOAP_PEER_URL"];
    }

    HttpNode node(const std::string& version, json extra = json::object()) const {
        json v{{"id", "s1"},
               {"url", url_ + (version == "1.2" ? "/orders12" : "/orders11")},
               {"version", version},
               {"action", "urn:kelm:orders/GetOrder"},
               {"body", R"(<ns:GetOrder xmlns:ns="urn:kelm:orders"><id>${id}</id></ns:GetOrder>)"}};
        v.update(extra);
        return HttpNode(compiled<soap::SoapNodeSpec>(v), http_node_shared(loopback_env()));
    }

    static inline PeerStart* peer_ = nullptr;
    std::string url_;
};

TEST_F(SoapNodePeer, AnswersAndFaultsOfBothVersions) {
    const struct {
        std::string version;
        std::string fault;
    } cases[] = {
        {"1.1", "SOAP Fault soap:Server: no such order"},
        {"1.2", "SOAP Fault soap:Sender/tns:BadOrder: no such order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const auto answered = run_node(node(c.version), json{{"id", "A-7"}});
        ASSERT_TRUE(answered.ok()) << answered.message();
        EXPECT_EQ(answered.record(), (json{{"GetOrderResponse", {{"id", "A-7"}, {"status", "open"}}}}));

        // The fault answer comes with status 500, yet it is final.
        const auto failed = run_node(node(c.version), json{{"id", "bad"}});
        ASSERT_TRUE(failed.final()) << failed.message();
        EXPECT_EQ(failed.message(), c.fault);

        const auto emitted = run_node(node(c.version, {{"on_fault", "emit"}}), json{{"id", "bad"}});
        ASSERT_TRUE(emitted.ok()) << emitted.message();
        EXPECT_EQ(emitted.record()["id"], "bad");
        EXPECT_EQ("SOAP Fault " + emitted.record()["soap_fault"]["faultcode"].get<std::string>() + ": " +
                      emitted.record()["soap_fault"]["faultstring"].get<std::string>(),
                  c.fault);
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::http
