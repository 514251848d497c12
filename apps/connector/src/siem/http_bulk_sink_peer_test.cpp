// The HTTP bulk sinks against the HTTP peer's SIEM stand-ins
// (scripts/peers/http.sh, services/siem.mjs): what arrives, header for
// header, and what replayed statuses make of a batch.
#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"
#include "net/http_client.hpp"
#include "secrets/secret_registry.hpp"
#include "siem/http_bulk_sink.hpp"
#include "siem/siem_test_support.hpp"
#include "siem/siem_worker.hpp"

namespace kelm::siem {
namespace {

// One peer process and one HTTP client serve the whole suite, because starting the script for each
// test would be slow. The tests therefore share the peer's state, and SetUp has to clear it before
// each of them.
class HttpSiemPeer : public ::testing::Test {
protected:
    // The results are kept behind static pointers, so that static helpers can reach them and
    // TearDownTestSuite decides when they go. The start status is judged later, in SetUp, where a
    // test can be skipped.
    static void SetUpTestSuite() {
        peer_ = new core::test_support::PeerStart(core::test_support::start_peer_script("http.sh"));
        auto options = net::client_builder();
        options.request_timeout = std::chrono::seconds(10);
        client_ = new net::HttpClientRef(*net::HttpClient::build(options));
    }
    // The script is stopped with the directory it reported at its start, so this has to happen
    // before peer_ is deleted.
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("http.sh", peer_->env["HTTP_PEER_DIR"]);
        delete peer_;
        delete client_;
    }
    void SetUp() override {
        // Status 77 is the script's way of saying that it cannot run on this machine, which skips
        // the test; another nonzero status fails it. Both checks come before the first post, which
        // needs a running peer.
        if (peer_->status == 77) GTEST_SKIP() << "the HTTP peer cannot run here";
        ASSERT_EQ(peer_->status, 0);
        // Two resets are needed: the first clears the replies set for the SIEM routes, the second
        // the log of received requests.
        post("/_control/siem", R"({"reset":true})");
        post("/_reset", "{}");
    }
    static std::string url() { return peer_->env.at("HTTP_PEER_URL"); }
    // A failed assertion leaves only this helper, not the calling test, which goes on to its own
    // checks. Assertions that return early also require the helper to return void.
    static void post(const std::string& path, std::string body) {
        auto out = (*client_)->send({"POST", url() + path, {{"Content-Type", "application/json"}}, std::move(body)});
        ASSERT_TRUE(out.response) << out.detail;
    }
    // Sets the status and body with which the peer answers on one route, through the same control
    // path that SetUp resets.
    static void reply(std::string_view route, int status, std::string body) {
        post("/_control/siem", json_text({{"route", route}, {"status", status}, {"body", body}}));
    }
    static std::vector<nlohmann::json> requests() {
        auto out = (*client_)->send({"GET", url() + "/_requests", {}, std::nullopt});
        return nlohmann::json::parse(out.response->body).get<std::vector<nlohmann::json>>();
    }
    // If the build failed, the variant holds a text and std::get throws, which ends the test with
    // an exception. The host "edge-1" is fixed here, and expected bodies have to be built with the
    // same name.
    static std::unique_ptr<SiemSink> sink(const SiemSinkConfig& settings) {
        auto built = build_http_bulk_sink(settings, "edge-1");
        return std::move(std::get<std::unique_ptr<SiemSink>>(built));
    }
    // The values of one header, every line of it.
    static std::vector<std::string> header_lines(const nlohmann::json& request, std::string_view name) {
        std::vector<std::string> out;
        const auto& raw = request["raw_headers"];
        // The raw headers are a flat list of name, value, name, value, hence the step of two.
        // Repeated headers remain separate entries in it, so a doubled header can be seen.
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            std::string n = raw[i];
            // Only the received name is lowered, so callers have to pass `name` in lower case.
            std::ranges::transform(n, n.begin(), [](unsigned char c) { return std::tolower(c); });
            if (n == name) out.push_back(raw[i + 1]);
        }
        return out;
    }
    static inline core::test_support::PeerStart* peer_ = nullptr;
    static inline net::HttpClientRef* client_ = nullptr;
};

std::vector<SiemEventPtr> batch(std::size_t n) {
    std::vector<SiemEventPtr> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::make_shared<const SiemEvent>(SiemEvent::create(SiemStream::audit, 6, "m", {})));
    }
    return out;
}

// Sends three events through each kind of sink and looks at what came over the wire. The
// Elasticsearch address ends in a slash and the webhook brings its own Content-Type, so both rules
// are checked against a real request as well.
TEST_F(HttpSiemPeer, EachKindPostsItsBodyAndHeaders) {
    SplunkHecSink hec{url() + "/siem/hec", "hec-token", std::nullopt, std::nullopt, std::nullopt};
    ElasticSink es;
    es.url = url() + "/siem/es/";
    es.index = "siem";
    es.api_key = "key-1";
    WebhookSink hook;
    hook.url = url() + "/siem/webhook";
    hook.headers = {{"Content-Type", "application/vnd.siem+x-ndjson"}, {"X-Tenant", "plant 4"}};
    struct Case {
        SiemSinkConfig settings;
        std::string path, authorization, content_type;
    };
    const Case cases[] = {
        {hec, "/siem/hec", "Splunk hec-token", "application/json"},
        {es, "/siem/es/_bulk", "ApiKey key-1", "application/x-ndjson"},
        {hook, "/siem/webhook", "", "application/vnd.siem+x-ndjson"},
    };
    for (const auto& c : cases) {
        // Clearing the log for each case lets the count below prove that one send makes exactly
        // one request, with all three events in it.
        post("/_reset", "{}");
        auto events = batch(3);
        ASSERT_FALSE(sink(c.settings)->send(events)) << c.path;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u) << c.path;
        EXPECT_EQ(got[0]["method"], "POST");
        EXPECT_EQ(got[0]["path"], c.path);
        // The expected body comes from the same builder and the same events, so this line shows
        // that the transport carries the bytes unchanged. It does not check their layout.
        EXPECT_EQ(got[0]["body"], http_bulk_request(std::get<HttpBulkTarget>(http_bulk_target(c.settings)), events,
                                                    "edge-1")
                                      .body);
        // Comparing the whole list also proves that the header was sent once: a default next to
        // the configured type would give two entries.
        EXPECT_EQ(header_lines(got[0], "content-type"), std::vector<std::string>{c.content_type}) << c.path;
        auto auth = header_lines(got[0], "authorization");
        EXPECT_EQ(auth, c.authorization.empty() ? std::vector<std::string>{} : std::vector{c.authorization});
        EXPECT_EQ(header_lines(got[0], "user-agent"), std::vector<std::string>{"kelm-loom/2.2.0"}) << c.path;
    }
    // The log was last cleared before the webhook case, so its first entry is the webhook request.
    EXPECT_EQ(header_lines(requests()[0], "x-tenant"), std::vector<std::string>{"plant 4"});
}

// The peer is told what to answer, then a fresh sink sends one event and the result is compared. A
// case without a kind expects delivery and has no text to compare.
TEST_F(HttpSiemPeer, ReplayedStatuses) {
    using K = SiemSendError::Kind;
    SplunkHecSink hec{url() + "/siem/hec", "t", std::nullopt, std::nullopt, std::nullopt};
    ElasticSink es;
    es.url = url() + "/siem/es";
    es.index = "siem";
    WebhookSink hook;
    hook.url = url() + "/siem/webhook";
    struct Case {
        SiemSinkConfig settings;
        std::string route;
        int status;
        std::string body;
        std::optional<K> kind;
        std::string text;
    };
    const Case cases[] = {
        {hec, "hec", 503, "", K::retryable, "HTTP 503 Service Unavailable: (empty body)"},
        {hec, "hec", 403, R"({"text":"Invalid token"})", K::permanent, R"(HTTP 403 Forbidden: {"text":"Invalid token"})"},
        {es, "elastic", 200, R"({"errors":true,"items":[{"index":{"status":400,"error":{"type":"mapper"}}}]})",
         K::permanent, R"(bulk item status 400: {"type":"mapper"})"},
        {es, "elastic", 200, R"({"errors":true,"items":[{"index":{"status":429}}]})", K::retryable,
         "bulk item status 429: null"},
        {hook, "webhook", 502, "bad gateway", K::retryable, "HTTP 502 Bad Gateway: bad gateway"},
        {hook, "webhook", 204, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        reply(c.route, c.status, c.body);
        auto failure = sink(c.settings)->send(batch(1));
        ASSERT_EQ(failure.has_value(), c.kind.has_value()) << c.route << " " << c.status;
        if (!failure) continue;
        EXPECT_EQ(failure->kind, *c.kind) << c.text;
        EXPECT_EQ(failure->text, c.text);
    }
}

// Nothing is expected to listen on port 1, so the connection fails without a response. Only the
// prefix is compared, since the rest is the transport's own wording.
TEST_F(HttpSiemPeer, UnreachableEndpointIsRetryable) {
    WebhookSink hook;
    hook.url = "http://127.0.0.1:1/siem";
    auto failure = sink(hook)->send(batch(1));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, SiemSendError::Kind::retryable);
    EXPECT_TRUE(failure->text.starts_with("request failed: ")) << failure->text;
}

// A collector that echoes the token must not put it into the status.
TEST_F(HttpSiemPeer, TokenInAReplyIsRedactedInLastError) {
    // The token has to be registered before the send, because masking works from the registered
    // values.
    const std::string token = "hec-secret-7f3a9c";
    secrets::register_secret_value(token);
    reply("hec", 401, "token " + token + " is not valid");
    SplunkHecSink hec{url() + "/siem/hec", token, std::nullopt, std::nullopt, std::nullopt};
    test_support::FakeClock clock;
    SiemSinkStats stats;
    auto s = sink(hec);
    // Going through the retry loop instead of calling the sink directly puts the text where the
    // statistics keep it, and that stored text is what must not show the token.
    send_with_retry(*s, batch(1), "hec-1", stats, {}, clock);
    // Unregistered before the assertions, so that a failing one cannot leave the token registered
    // for later tests.
    secrets::unregister_secret_value(token);
    auto last = stats.last_error();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->find(token), std::string::npos) << *last;
    EXPECT_TRUE(last->starts_with("HTTP 401 Unauthorized: token ")) << *last;
    // A 401 is a permanent failure, so the single event of the batch is counted as failed.
    EXPECT_EQ(stats.failed, 1u);
}

}  // namespace
}  // namespace kelm::siem
