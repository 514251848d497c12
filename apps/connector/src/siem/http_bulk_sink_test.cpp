// Bodies, headers and reply rules of the HTTP bulk sinks, byte for byte.
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "secrets/secret_registry.hpp"
#include "siem/http_bulk_sink.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::siem {
namespace {

// Creates an event and then overwrites its time, so that the expected bodies can hold fixed
// numbers. This has to happen before the event is wrapped, since the shared pointer refers to a
// const event.
SiemEventPtr event_at(std::int64_t seconds, std::uint32_t nanos) {
    SiemEvent e = SiemEvent::create(SiemStream::audit, 6, "m", {});
    e.time = core::Instant{seconds, nanos};
    return std::make_shared<const SiemEvent>(std::move(e));
}

// For settings that must convert. With an error text, the expectation fails first and std::get
// then throws, so no test goes on with a missing target.
HttpBulkTarget target(const SiemSinkConfig& settings) {
    auto t = http_bulk_target(settings);
    EXPECT_TRUE(std::holds_alternative<HttpBulkTarget>(t));
    return std::get<HttpBulkTarget>(t);
}

// The event's own JSON, to be placed inside the expected lines. These tests pin what surrounds an
// event and not its inner layout. The host "h" is fixed, so the request under test has to be built
// with "h" too.
std::string ev(const SiemEventPtr& e) {
    return json_text(e->to_json("h"));
}

TEST(HttpBulkBody, SplunkLinesBeginWithEventAndEndWithTime) {
    SplunkHecSink hec{"https://hec/services/collector", "tok", std::nullopt, std::nullopt, std::nullopt};
    // The three times cover the fraction. No nanoseconds gives .0, 789123000 ns is cut to whole
    // milliseconds and gives .789, and 5000000 ns is 5 ms and must come out as .005 and not as .5.
    const std::vector<SiemEventPtr> batch = {event_at(1772368496, 0), event_at(1772368496, 789123000),
                                             event_at(1772368497, 5000000)};
    auto r = http_bulk_request(target(hec), batch, "h");
    EXPECT_EQ(r.url, "https://hec/services/collector");
    // The list is complete as built: the User-Agent is added only when the sink sends, so it does
    // not appear here.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Splunk tok"},
                                                                          {"Content-Type", "application/json"}}));
    EXPECT_EQ(r.body,
              R"({"event":)" + ev(batch[0]) +
                  R"(,"host":"h","source":"kelm-loom","sourcetype":"kelm-loom:json","time":1772368496.0})" "\n" +
                  R"({"event":)" + ev(batch[1]) +
                  R"(,"host":"h","source":"kelm-loom","sourcetype":"kelm-loom:json","time":1772368496.789})" "\n" +
                  R"({"event":)" + ev(batch[2]) +
                  R"(,"host":"h","source":"kelm-loom","sourcetype":"kelm-loom:json","time":1772368497.005})" "\n");
    // Once set, the index appears between `host` and `source`, because keys are written in sorted
    // order. Without it, as above, the key is left out and not written as null.
    hec.index = "main";
    hec.source = "s";
    hec.sourcetype = "t";
    EXPECT_EQ(http_bulk_request(target(hec), std::span(batch).first(1), "h").body,
              R"({"event":)" + ev(batch[0]) + R"(,"host":"h","index":"main","source":"s","sourcetype":"t","time":1772368496.0})" "\n");
}

// Each event takes two lines, an action naming its id and index and then the document, and the
// last line ends in a newline as well.
TEST(HttpBulkBody, ElasticActionAndDocumentLines) {
    ElasticSink es;
    es.url = "https://es.example//";
    es.index = "siem";
    const std::vector<SiemEventPtr> batch = {event_at(1, 0), event_at(2, 0)};
    auto r = http_bulk_request(target(es), batch, "h");
    EXPECT_EQ(r.url, "https://es.example/_bulk");
    // Without credentials the content type is the only header; no empty Authorization is sent.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/x-ndjson"}}));
    EXPECT_EQ(r.body, R"({"index":{"_id":")" + batch[0]->id + R"(","_index":"siem"}})" "\n" + ev(batch[0]) + "\n" +
                          R"({"index":{"_id":")" + batch[1]->id + R"(","_index":"siem"}})" "\n" + ev(batch[1]) + "\n");
    es.api_key = "k1";
    EXPECT_EQ(http_bulk_request(target(es), batch, "h").headers.front(),
              (std::pair<std::string, std::string>{"Authorization", "ApiKey k1"}));
    // The API key has to be cleared first, since it would win over the username and password. The
    // value expected below is the Base64 form of "u:p".
    es.api_key.reset();
    es.username = "u";
    es.password = "p";
    EXPECT_EQ(http_bulk_request(target(es), batch, "h").headers.front(),
              (std::pair<std::string, std::string>{"Authorization", "Basic dTpw"}));
}

// The configured headers come out in the map's sorted order, X-A before X-B, although they are
// written the other way round. The default Content-Type is added after them.
TEST(HttpBulkBody, WebhookFormatsAndHeaders) {
    WebhookSink hook;
    hook.url = "http://hook";
    hook.headers = {{"X-B", "2"}, {"X-A", "1"}};
    const std::vector<SiemEventPtr> batch = {event_at(1, 0), event_at(2, 0)};
    auto r = http_bulk_request(target(hook), batch, "h");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"X-A", "1"}, {"X-B", "2"}, {"Content-Type", "application/x-ndjson"}}));
    EXPECT_EQ(r.body, ev(batch[0]) + "\n" + ev(batch[1]) + "\n");
    // The format changes both the body and the default content type. The array is one JSON text
    // with commas between the events and no newline at its end.
    hook.format = WebhookFormat::json_array;
    r = http_bulk_request(target(hook), batch, "h");
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(r.body, "[" + ev(batch[0]) + "," + ev(batch[1]) + "]");
    // A configured content type is the only one sent.
    hook.headers = {{"content-TYPE", "application/vnd.siem+json"}};
    // The configured name differs from the usual spelling only in case. It still suppresses the
    // default, and it is sent exactly as it was written.
    r = http_bulk_request(target(hook), batch, "h");
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{{"content-TYPE", "application/vnd.siem+json"}}));
}

// A header that cannot be sent is found while the sink is built, so a wrong setting shows at once
// and not with the first batch. Nothing is sent to the address in this test.
TEST(HttpBulkBody, WebhookHeadersThatCannotBeSentStopConstruction) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string_view error;
    };
    // One row each for a line break in the value, the DEL character (127) and a blank in the name.
    // The errors quote the header's name but not its value.
    const Case cases[] = {
        {{{"X-Token", "a\nb"}}, "header 'X-Token': failed to parse header value"},
        {{{"X-Token", "a\x7f"}}, "header 'X-Token': failed to parse header value"},
        {{{"Bad Name", "v"}}, "header 'Bad Name': invalid header name"},
    };
    for (const auto& c : cases) {
        WebhookSink hook;
        hook.url = "http://hook";
        hook.headers = c.headers;
        auto built = build_http_bulk_sink(hook, "h");
        ASSERT_TRUE(std::holds_alternative<std::string>(built)) << c.error;
        EXPECT_EQ(std::get<std::string>(built), c.error);
    }
    // Tab is the one control character allowed in a value, so this sink has to build.
    WebhookSink tab;
    tab.url = "http://hook";
    tab.headers = {{"X-Ok", "a\tb"}};
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SiemSink>>(build_http_bulk_sink(tab, "h")));
}

// Feeds statuses and bodies straight to the reply rule, without a server. The flag `elastic`
// decides whether the body of a 2xx answer is looked at: the same {"errors":true} is delivered for
// the other kinds.
TEST(HttpBulkReply, StatusesAndElasticItems) {
    using K = SiemSendError::Kind;
    struct Case {
        bool elastic;
        int status;
        std::string body;
        std::optional<K> kind;  // none: delivered
        std::string text;
    };
    // 300 characters are longer than the limit of 200, so the expected text shows exactly the
    // first 200 after the status.
    const std::string long_body(300, 'x');
    // The first item succeeded with 201 and is passed over, so the text comes from the second. 409
    // is neither 429 nor above 499, which makes the failure permanent.
    const std::string conflict = R"({"errors":true,"items":[{"index":{"status":201}},)"
                                 R"({"index":{"status":409,"error":{"type":"version_conflict"}}}]})";
    // The rows for 408, 425 and 429 mark the 4xx statuses worth retrying, against 400 and 404,
    // which are not. Among the Elasticsearch rows, an item without an `error` prints null, an
    // empty item list still fails, and text that is not JSON counts as delivered.
    const Case cases[] = {
        {false, 503, "", K::retryable, "HTTP 503 Service Unavailable: (empty body)"},
        {false, 400, long_body, K::permanent, "HTTP 400 Bad Request: " + long_body.substr(0, 200)},
        {false, 408, "t", K::retryable, "HTTP 408 Request Timeout: t"},
        {false, 425, "t", K::retryable, "HTTP 425 Too Early: t"},
        {false, 429, "t", K::retryable, "HTTP 429 Too Many Requests: t"},
        {false, 404, "t", K::permanent, "HTTP 404 Not Found: t"},
        {false, 200, R"({"errors":true})", std::nullopt, ""},
        {true, 200, conflict, K::permanent, R"(bulk item status 409: {"type":"version_conflict"})"},
        {true, 200, R"({"errors":true,"items":[{"create":{"status":429}}]})", K::retryable,
         "bulk item status 429: null"},
        {true, 200, R"({"errors":true,"items":[{"index":{"status":503}}]})", K::retryable,
         "bulk item status 503: null"},
        {true, 200, R"({"errors":true,"items":[]})", K::permanent, "bulk reported errors"},
        {true, 200, "not json", std::nullopt, ""},
        {true, 200, R"({"errors":false})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = http_bulk_reply(c.elastic, c.status, c.body);
        // Presence is compared first, so a delivered batch where a failure was expected stops
        // here, before the result is dereferenced.
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.status << " " << c.body;
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind) << c.text;
        EXPECT_EQ(r->text, c.text);
    }
}

// A token the collector quotes in its refusal is masked wherever it falls,
// also across the cut at 200 characters.
TEST(HttpBulkReply, ATokenTheCollectorQuotesIsMaskedAcrossTheCut) {
    const std::string token = "hec-7f3a9c2e41b84d06a5e1c9b7d2f0e8a3";
    secrets::register_secret_value(token);
    // The token has 36 characters. At 0 and 150 it lies wholly within the first 200 characters, at
    // 185 it would end at 221 and cross the cut, and at 199 only its first character lies before
    // it.
    for (const std::size_t at : {std::size_t{0}, std::size_t{150}, std::size_t{185}, std::size_t{199}}) {
        SCOPED_TRACE(at);
        const auto r = http_bulk_reply(false, 401, std::string(at, 'p') + token + " rejected");
        ASSERT_TRUE(r.has_value());
        // Looking for the whole token would miss a shortened one. If the cut came before the
        // masking, position 185 would leave 15 characters of the token, so its first eight are
        // enough to notice.
        EXPECT_EQ(r->text.find(token.substr(0, 8)), std::string::npos) << r->text;
    }
    secrets::unregister_secret_value(token);
}

// Runs over a real connection because the User-Agent is added in send and not by the request
// builder. The server's default reply counts as delivered for all kinds, so each send has to
// return none.
TEST(HttpBulkSend, EachKindNamesTheServiceAsItsUserAgent) {
    using net::testing::CannedReply;
    net::testing::LoopbackHttpServer server([](const net::testing::SeenRequest&) { return CannedReply{}; });
    SplunkHecSink hec{server.url() + "/hec", "tok", std::nullopt, std::nullopt, std::nullopt};
    ElasticSink es;
    es.url = server.url();
    WebhookSink hook;
    hook.url = server.url() + "/hook";
    WebhookSink own = hook;
    // Only this webhook names its own agent. The copy is taken after the address is set, so both
    // webhooks post to the same place.
    own.headers = {{"User-Agent", "plant-relay/1"}};
    struct Case {
        const char* what;
        SiemSinkConfig settings;
        std::string user_agent;
    };
    const Case cases[] = {
        {"splunk_hec", hec, "kelm-loom/2.2.0"},
        {"elastic", es, "kelm-loom/2.2.0"},
        {"webhook", hook, "kelm-loom/2.2.0"},
        {"webhook with its own User-Agent header", own, "plant-relay/1"},
    };
    const std::vector<SiemEventPtr> batch = {event_at(1772368496, 0)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto built = build_http_bulk_sink(c.settings, "h");
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SiemSink>>(built));
        // The server's log grows over the cases, so the count is taken before each send and must
        // be exactly one higher after it.
        const std::size_t before = server.requests().size();
        ASSERT_FALSE(std::get<std::unique_ptr<SiemSink>>(built)->send(batch));
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1);
        const auto agent = seen.back().headers.find("user-agent");
        ASSERT_NE(agent, seen.back().headers.end());
        EXPECT_EQ(agent->second, c.user_agent);
    }
}

// A reply past the body limit is not read: its body counts as empty, so an
// Elastic reply listing failed items becomes a delivered batch and an error
// page shows no text.
TEST(HttpBulkSend, RepliesPastTheLimitCountAsEmpty) {
    using K = SiemSendError::Kind;
    using net::testing::CannedReply;
    // Read in full, this reply would be a permanent failure because of the 409 item. A delivered
    // result can therefore only mean that the body was dropped.
    auto failed_items = nlohmann::json::parse(R"({"errors":true,"items":[{"index":{"status":409}}]})");
    // The padding alone is as long as the limit, so together with the rest of the JSON the reply
    // is certain to exceed it.
    failed_items["padding"] = std::string(kBulkAnswerMaxBytes, 'x');
    const std::string elastic_reply = failed_items.dump();
    // One byte over the limit, the smallest body that must be dropped.
    const std::string error_page(kBulkAnswerMaxBytes + 1, 'x');
    // The handler captures the two replies by reference, so they are declared before the server
    // and outlive it.
    net::testing::LoopbackHttpServer server([&](const net::testing::SeenRequest& r) {
        // The Elasticsearch address has no path of its own, so its requests arrive at /_bulk.
        // Everything else gets the oversized error page.
        return r.target == "/_bulk" ? CannedReply{200, elastic_reply, {}} : CannedReply{503, error_page, {}};
    });
    ElasticSink es;
    es.url = server.url();
    WebhookSink hook;
    hook.url = server.url() + "/hook";
    struct Case {
        const char* what;
        SiemSinkConfig settings;
        std::optional<K> kind;  // none: delivered
        std::string text;
    };
    // The status survives although the body is dropped: 200 leaves nothing to object to, while 503
    // is still retryable and shows the text for an empty body.
    const Case cases[] = {
        {"elastic", es, std::nullopt, ""},
        {"webhook", hook, K::retryable, "HTTP 503 Service Unavailable: (empty body)"},
    };
    const std::vector<SiemEventPtr> batch = {event_at(1772368496, 0)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto built = build_http_bulk_sink(c.settings, "h");
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SiemSink>>(built));
        const auto failure = std::get<std::unique_ptr<SiemSink>>(built)->send(batch);
        ASSERT_EQ(failure.has_value(), c.kind.has_value()) << (failure ? failure->text : "");
        if (!failure) continue;
        EXPECT_EQ(failure->kind, *c.kind);
        EXPECT_EQ(failure->text, c.text);
    }
    // One request for each case: the sink itself does not send again after a retryable failure,
    // but leaves that to its caller.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

// Tries five redirect codes with all three kinds of sink. Each has to give a permanent failure
// with the redirect's own status, after a single POST.
TEST(HttpBulkSend, ARedirectIsAFailureAndNothingElseIsSent) {
    using net::testing::CannedReply;
    // Atomic because the handler reads it on the server's side while the test sets it. It has to
    // be set before each round of sends, as the initial 0 is not a usable status.
    std::atomic<int> status = 0;
    net::testing::LoopbackHttpServer server([&](const net::testing::SeenRequest& r) {
        // The target of the redirect would answer 200, so a client that followed it would report
        // the batch as delivered and the failure expected below would be missing.
        if (r.target == "/landing") return CannedReply{200, "welcome", {}};
        return CannedReply{status.load(), "", {{"Location", "/landing"}}};
    });
    SplunkHecSink hec{server.url() + "/hec", "tok", std::nullopt, std::nullopt, std::nullopt};
    ElasticSink es;
    es.url = server.url();
    WebhookSink hook;
    hook.url = server.url() + "/hook";
    const std::pair<const char*, SiemSinkConfig> sinks[] = {{"splunk_hec", hec}, {"elastic", es}, {"webhook", hook}};
    const std::vector<SiemEventPtr> batch = {event_at(1772368496, 0)};
    // 307 and 308 keep the method and body when followed, unlike the usual handling of the first
    // three, yet they are refused in the same way, because the client follows none of them.
    const std::pair<int, const char*> redirects[] = {{301, "HTTP 301 Moved Permanently: (empty body)"},
                                                     {302, "HTTP 302 Found: (empty body)"},
                                                     {303, "HTTP 303 See Other: (empty body)"},
                                                     {307, "HTTP 307 Temporary Redirect: (empty body)"},
                                                     {308, "HTTP 308 Permanent Redirect: (empty body)"}};
    for (const auto& [code, text] : redirects) {
        status = code;
        for (const auto& [what, settings] : sinks) {
            SCOPED_TRACE(fmt::format("{} {}", what, code));
            auto built = build_http_bulk_sink(settings, "h");
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SiemSink>>(built));
            const std::size_t before = server.requests().size();
            const auto failure = std::get<std::unique_ptr<SiemSink>>(built)->send(batch);
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->kind, SiemSendError::Kind::permanent);
            EXPECT_EQ(failure->text, text);
            const auto seen = server.requests();
            // Exactly one more request, and it is the POST: a visit to /landing would add a second
            // entry to the log.
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back().method, "POST");
        }
    }
}

}  // namespace
}  // namespace kelm::siem
