/*
 * Sends requests through serve_mock_request and compares the replies and the call log with exact
 * expected values. A test fills its own MockServices registry with endpoint definitions read from
 * JSON, then drives the coroutine to its end on a private io_context, mostly through run and
 * reply_of. The registry carries call counts and log records from one request to the next, so the
 * order and number of requests in a test decide the expected response, call number and record id.
 * The cancellation test steps its io_context by hand, because it has to stop a call while it
 * waits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "mock/mock_engine.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::mock {
namespace {

using nlohmann::json;

// Parses and validates a definition before a test installs it, so a typo in a test's JSON is
// reported here with the parser's message or the dumped definition, not later as a puzzling 404.
// The checks are EXPECT because gtest's ASSERT macros return without a value and so cannot stand
// in a function that returns one.
MockService read_service(const json& definition) {
    auto s = MockService::from_value(definition);
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_TRUE(s->validate()) << definition.dump();
    return *s;
}

// Turns the coroutine into a plain blocking call. The io_context is new for each request and run()
// returns once it has no work left, so a delay or an injected timeout has passed and out is filled
// before it is read.
MockOutcome run(MockServices& registry, const std::string& name, MockRequest request) {
    boost::asio::io_context io;
    std::optional<MockOutcome> out;
    boost::asio::co_spawn(io, serve_mock_request(registry, name, std::move(request)),
                          [&](std::exception_ptr e, MockOutcome o) {
                              // o holds no answer when e is set, so the exception is looked at
                              // first. Thrown from the completion handler, it leaves io.run() and
                              // fails the calling test, and out is not read.
                              if (e) std::rethrow_exception(e);
                              out = std::move(o);
                          });
    io.run();
    return *out;
}

// For requests whose service is installed. If the outcome is UnknownMockService, the failed EXPECT
// is followed by std::bad_variant_access from std::get, so no made-up reply reaches the test's own
// checks.
MockReply reply_of(MockServices& registry, const std::string& name, MockRequest request) {
    auto out = run(registry, name, std::move(request));
    EXPECT_TRUE(std::holds_alternative<MockReply>(out));
    return std::get<MockReply>(out);
}

TEST(MockMatching, EdgeCases) {
    struct Case {
        const char* what;
        json endpoint;  // without its response
        MockRequest request;
        // False stands for a request that no endpoint takes, which the loop below reads as status
        // 404.
        bool matches;
    };
    const std::vector<Case> cases = {
        {"rest star /a", {{"path", "/a/*"}}, {.method = "GET", .path = "/a"}, true},
        {"rest star /a/", {{"path", "/a/*"}}, {.method = "GET", .path = "/a/"}, true},
        {"rest star /a/b/c", {{"path", "/a/*"}}, {.method = "GET", .path = "/a/b/c"}, true},
        {"rest star not /", {{"path", "/a/*"}}, {.method = "GET", .path = "/"}, false},
        {"rest star not /b", {{"path", "/a/*"}}, {.method = "GET", .path = "/b"}, false},
        {"star matches /", {{"path", "/*"}}, {.method = "GET", .path = "/"}, true},
        {"param decoded", {{"path", "/orders/{id}"}}, {.method = "GET", .path = "/orders/A%2FB"}, true},
        {"param one segment", {{"path", "/orders/{id}"}}, {.method = "GET", .path = "/orders/A/B"}, false},
        {"param needs segment", {{"path", "/orders/{id}"}}, {.method = "GET", .path = "/orders/"}, false},
        {"root only empty", {{"path", "/"}}, {.method = "GET", .path = ""}, true},
        {"root not /x", {{"path", "/"}}, {.method = "GET", .path = "/x"}, false},
        {"empty segments dropped", {{"path", "/orders/42"}}, {.method = "GET", .path = "//orders///42/"}, true},
        {"case counts", {{"path", "/orders/42"}}, {.method = "GET", .path = "/Orders/42"}, false},
        {"method trimmed, case-blind", {{"method", " get "}, {"path", "/x"}}, {.method = "get", .path = "/x"}, true},
        {"star method", {{"method", "*"}, {"path", "/x"}}, {.method = "PATCH", .path = "/x"}, true},
        {"method differs", {{"method", "POST"}, {"path", "/x"}}, {.method = "GET", .path = "/x"}, false},
        {"first query pair counts (2)", {{"path", "/x"}, {"query", {{"a", "2"}}}},
         {.method = "GET", .path = "/x", .query = "a=1&a=2"}, false},
        {"first query pair counts (1)", {{"path", "/x"}, {"query", {{"a", "1"}}}},
         {.method = "GET", .path = "/x", .query = "a=1&a=2"}, true},
        {"flag is empty", {{"path", "/x"}, {"query", {{"flag", ""}}}},
         {.method = "GET", .path = "/x", .query = "flag"}, true},
        {"flag any", {{"path", "/x"}, {"query", {{"flag", "*"}}}}, {.method = "GET", .path = "/x", .query = "flag"},
         true},
        {"plus and escapes", {{"path", "/x"}, {"query", {{"a b", "c d"}}}},
         {.method = "GET", .path = "/x", .query = "a+b=c%20d"}, true},
        {"bad escape kept", {{"path", "/x"}, {"query", {{"x", "%zz"}}}},
         {.method = "GET", .path = "/x", .query = "x=%zz"}, true},
        {"header any value", {{"path", "/x"}, {"headers", {{"X-Api-Key", "*"}}}},
         {.method = "GET", .path = "/x", .headers = {{"x-api-key", ""}}}, true},
        {"header missing", {{"path", "/x"}, {"headers", {{"X-Api-Key", "*"}}}}, {.method = "GET", .path = "/x"},
         false},
        {"json subset", {{"path", "/x"}, {"body", {{"json", {{"a", {{"b", 1}}}}}}}},
         {.method = "POST", .path = "/x", .body = R"({"a":{"b":1,"c":2},"d":3})"}, true},
        {"json 1.0 differs", {{"path", "/x"}, {"body", {{"json", {{"a", {{"b", 1}}}}}}}},
         {.method = "POST", .path = "/x", .body = R"({"a":{"b":1.0}})"}, false},
        {"json string differs", {{"path", "/x"}, {"body", {{"json", {{"a", {{"b", 1}}}}}}}},
         {.method = "POST", .path = "/x", .body = R"({"a":{"b":"1"}})"}, false},
        {"json array length", {{"path", "/x"}, {"body", {{"json", json::array({1, 2})}}}},
         {.method = "POST", .path = "/x", .body = "[1,2,3]"}, false},
        {"json needs a body", {{"path", "/x"}, {"body", {{"json", json::object()}}}},
         {.method = "POST", .path = "/x", .body = "plain"}, false},
        {"xml body as json", {{"path", "/x"}, {"body", {{"json", {{"order", {{"@id", "7"}}}}}}}},
         {.method = "POST", .path = "/x", .body = R"(  <ns:order xmlns:ns="u" id="7"/>)"}, true},
        {"contains", {{"path", "/x"}, {"body", {{"contains", "lo w"}}}},
         {.method = "POST", .path = "/x", .body = "hello world"}, true},
        {"regex unanchored", {{"path", "/x"}, {"body", {{"regex", "w.r"}}}},
         {.method = "POST", .path = "/x", .body = "hello world"}, true},
        {"regex fails", {{"path", "/x"}, {"body", {{"regex", "^w"}}}},
         {.method = "POST", .path = "/x", .body = "hello world"}, false},
    };
    for (const auto& c : cases) {
        auto endpoint = c.endpoint;
        // 201 is neither the default 200 nor the 404 of a request without a match, so seeing it
        // proves that this endpoint's own response was used.
        endpoint["response"] = {{"status", 201}};
        // A new registry per case leaves one endpoint to choose from, so an earlier case cannot
        // answer a later request.
        MockServices registry;
        registry.install(MockOrigin::file, {{"erp", read_service({{"endpoints", json::array({endpoint})}})}});
        const auto reply = reply_of(registry, "erp", c.request);
        EXPECT_EQ(reply.status, c.matches ? 201 : 404) << c.what;
    }
}

// The two misses differ in the log. A known service without a matching endpoint answers 404 and
// leaves a record with no endpoint and call number 0, since no endpoint's count went up. An
// unknown service yields UnknownMockService and adds no record, so the log still holds one entry
// at the end.
TEST(MockEngine, NoMatchAndUnknownService) {
    MockServices registry;
    registry.install(MockOrigin::file,
                     {{"erp", read_service(json::parse(R"({"endpoints":[{"path":"/y","response":{}}]})"))}});
    const auto reply = reply_of(registry, "erp", {.method = "get", .path = "/x"});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.content_type, "application/json");
    // The method is echoed as it was sent, in lower case. Comparing the whole string works because
    // nlohmann::json keeps object keys sorted, which fixes the order error, method, path, service.
    EXPECT_EQ(reply.body, R"({"error":"mock: no endpoint matches","method":"get","path":"/x","service":"erp"})");
    const auto calls = registry.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].endpoint);
    EXPECT_EQ(calls[0].call_number, 0u);
    EXPECT_EQ(calls[0].status, 404);

    const auto unknown = run(registry, "nope", {.method = "GET", .path = "/y"});
    ASSERT_TRUE(std::holds_alternative<UnknownMockService>(unknown));
    EXPECT_EQ(std::get<UnknownMockService>(unknown).name, "nope");
    EXPECT_EQ(registry.calls().size(), 1u);
}

TEST(MockEngine, SequencesAndFaults) {
    struct Case {
        const char* what;
        const char* endpoint;
        std::vector<std::string> bodies;  // "status:body" per call
    };
    // With three responses, call 4 stays on C under "last" but under "cycle" wraps to position 3 %
    // 3 = 0, which is A. A malformed fault sends 200 even where the response says 201, with the
    // first half of the body: 3 of the 6 bytes of "abcdef", at least one byte of "a", and a broken
    // JSON opening when there is no body. Where both are given, "every" decides and "probability"
    // is ignored: with 3 and 1, calls 3 and 6 fail, not all six. The timeout case sets delay_ms to
    // 1 so that the test does not wait out the default.
    const std::vector<Case> cases = {
        {"last", R"({"path":"/x","sequence":"last","responses":[{"body":"A"},{"body":"B"},{"body":"C"}]})",
         {"200:A", "200:B", "200:C", "200:C", "200:C"}},
        {"cycle", R"({"path":"/x","sequence":"cycle","responses":[{"body":"A"},{"body":"B"},{"body":"C"}]})",
         {"200:A", "200:B", "200:C", "200:A", "200:B"}},
        {"fault every 2 uses up its position",
         R"({"path":"/x","responses":[{"body":"R1"},{"body":"R2"}],"fault":{"kind":"empty","every":2}})",
         {"200:R1", "200:", "200:R2", "200:", "200:R2"}},
        {"status fault default", R"({"path":"/x","response":{},"fault":{"kind":"status","every":1}})",
         {R"(503:{"error":"mock: injected fault","status":503})"}},
        {"status fault 429", R"({"path":"/x","response":{},"fault":{"kind":"status","every":1,"status":429}})",
         {R"(429:{"error":"mock: injected fault","status":429})"}},
        {"malformed halves", R"({"path":"/x","response":{"status":201,"body":"abcdef"},"fault":{"kind":"malformed","every":1}})",
         {"200:abc"}},
        {"malformed one byte", R"({"path":"/x","response":{"body":"a"},"fault":{"kind":"malformed","every":1}})",
         {"200:a"}},
        {"malformed empty", R"({"path":"/x","response":{},"fault":{"kind":"malformed","every":1}})",
         {R"(200:{"mock":)"}},
        {"every before probability",
         R"({"path":"/x","response":{"body":"ok"},"fault":{"kind":"empty","every":3,"probability":1}})",
         {"200:ok", "200:ok", "200:", "200:ok", "200:ok", "200:"}},
        {"timeout fault", R"({"path":"/x","response":{},"fault":{"kind":"timeout","every":1,"delay_ms":1}})",
         {R"(504:{"error":"mock: injected timeout"})"}},
    };
    for (const auto& c : cases) {
        // The call count lives in the registry, so the requests of one case must share it and the
        // next case must start from a new one.
        MockServices registry;
        registry.install(MockOrigin::flow,
                         {{"s", read_service(json{{"endpoints", json::array({json::parse(c.endpoint)})}})}});
        std::vector<std::string> got;
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            const auto r = reply_of(registry, "s", {.method = "GET", .path = "/x"});
            got.push_back(std::to_string(r.status) + ":" + r.body);
        }
        // Comparing the whole list shows at which call a sequence went off course.
        EXPECT_EQ(got, c.bodies) << c.what;
    }
}

// A placeholder's value is escaped to suit the content type, which is guessed from the body when
// the response names none. All requests go to one registry, yet ${call} is 1 for "/obj", the
// fourth request, because calls are counted per endpoint.
TEST(MockEngine, RenderedResponseContentTypesAndHeaders) {
    MockServices registry;
    registry.install(MockOrigin::file, {{"s", read_service(json::parse(R"({"endpoints":[
        {"path":"/xml","response":{"body":" <v>${request.query.q}</v>"}},
        {"path":"/json","response":{"content_type":"application/json","body":"{\"q\":\"${request.query.q}\"}"}},
        {"path":"/text","response":{"body":"q=${request.query.q}","headers":{"X-Q":"${request.query.q}"}}},
        {"path":"/obj","response":{"body":{"id":"JE-${call}","n":"${call}","sku":"${request.body.order.lines.0.sku}"}}},
        {"path":"/none","response":{}}
    ]})"))}});
    struct Case {
        const char* path;
        const char* query;
        std::string content_type;
        std::string body;
    };
    // The XML body is recognised in spite of its leading space, and "x<y" becomes "x&lt;y". In the
    // JSON body the quotes around hi gain backslashes, while plain text keeps its newline raw. In
    // an object body a string that is nothing but "${call}" turns into the number 1, whereas
    // "JE-${call}" stays a string.
    const std::vector<Case> cases = {
        {"/xml", "q=x%3Cy", "text/xml; charset=utf-8", " <v>x&lt;y</v>"},
        {"/json", "q=say+%22hi%22", "application/json", R"({"q":"say \"hi\""})"},
        {"/text", "q=a%0Ab", "text/plain; charset=utf-8", "q=a\nb"},
        {"/obj", "", "application/json", R"({"id":"JE-1","n":1,"sku":"A1"})"},
        {"/none", "", "application/json", ""},
    };
    for (const auto& c : cases) {
        const auto r = reply_of(registry, "s",
                                {.method = "POST",
                                 .path = c.path,
                                 .query = c.query,
                                 .body = R"({"order":{"lines":[{"sku":"A1"}]}})"});
        EXPECT_EQ(r.content_type, c.content_type) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // A raw line break would end the header line, so CR and LF each become a space: "a\r\nb" gives
    // "a", two spaces, "b".
    const auto text = reply_of(registry, "s", {.method = "GET", .path = "/text", .query = "q=a%0D%0Ab"});
    ASSERT_EQ(text.headers.size(), 1u);
    EXPECT_EQ(text.headers[0], (std::pair<std::string, std::string>{"X-Q", "a  b"}));
}

// A node's expanded environment values reach the mock as they are (its
// endpoints match on them) and its call log masked, wherever they stand.
TEST(MockCallLog, ValuesANodeNamesAreServedButLoggedMasked) {
    // The value stands in the endpoint's own path, so the request matches only if masking is left
    // until the record is written.
    MockServices registry;
    registry.install(MockOrigin::file, {{"s", read_service(json::parse(R"({"endpoints":[
        {"method":"post","path":"/t/k-123/orders","response":{"body":"echo ${request.body}"}}]})"))}});
    const auto r = reply_of(registry, "s",
                            {.method = "post",
                             .path = "/t/k-123/orders",
                             .query = "key=k-123",
                             .headers = {{"X-Api-Key", "k-123"}},
                             .body = R"({"plant":"k-123"})",
                             .record_masks = {"k-123"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"(echo {"plant":"k-123"})");
    const auto call = registry.calls().back();
    EXPECT_EQ(call.path, "/t/***/orders");
    EXPECT_EQ(call.query, "key=***");
    // The log keeps header names in lower case, so a lookup by the name as sent would throw from
    // at().
    EXPECT_EQ(call.headers.at("x-api-key"), "***");
    EXPECT_EQ(call.request_body, R"({"plant":"***"})");
    EXPECT_EQ(call.response_body, R"(echo {"plant":"***"})");
}

TEST(MockCallLog, RecordsMaskedCutAndNumbered) {
    MockServices registry;
    registry.install(MockOrigin::file, {{"s", read_service(json::parse(
                                                  R"({"endpoints":[{"method":"post","path":"/orders","response":{"body":"${request.body}"}}]})"))}});
    // The secret registry is not part of MockServices and outlives this test, so the value is
    // taken out again below, or later tests in the same process would find it masked too.
    secrets::register_secret_value("s3cr3t-value");
    // The two-byte character starts at byte 16383 and so straddles the 16384-byte limit. The total
    // is 16383 + 2 + 100 = 16485.
    const std::string long_body = std::string(16383, 'a') + "\xc3\xa9" + std::string(100, 'b');
    const auto r = reply_of(registry, "s",
                            {.method = "post",
                             .path = "/orders",
                             .query = "token=s3cr3t-value",
                             .headers = {{"Authorization", "Bearer x"},
                                         {"Cookie", "c"},
                                         {"X-Kelm-Csrf", "z"},
                                         {"Proxy-Authorization", "p"},
                                         {"X-Trace", "with s3cr3t-value"},
                                         {"x-tag", "a"},
                                         {"X-Tag", "b"}},
                             .body = "pay s3cr3t-value"});
    EXPECT_EQ(r.body, "pay s3cr3t-value") << "the answer itself is not masked";
    auto calls = registry.calls();
    ASSERT_EQ(calls.size(), 1u);
    // c refers into calls, so checks made through it must come before calls is assigned again
    // further down.
    const auto& c = calls[0];
    EXPECT_EQ(c.id, 1u);
    EXPECT_EQ(c.endpoint, "post /orders");
    EXPECT_EQ(c.call_number, 1u);
    // The four headers that carry credentials are left out altogether rather than masked. "x-tag"
    // and "X-Tag" fall on one lower-case key, where the later value, b, wins.
    EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"x-tag", "b"}, {"x-trace", "with ***"}}));
    EXPECT_EQ(c.request_body, "pay ***");
    EXPECT_EQ(c.response_body, "pay ***");
    // Masked unlike a record that keeps the query as received: viewers read the log.
    EXPECT_EQ(c.query, "token=***");

    reply_of(registry, "s", {.method = "POST", .path = "/orders", .body = long_body});
    calls = registry.calls();
    // The cut steps back to 16383 bytes rather than split the character, which would leave invalid
    // UTF-8 in the record. The note gives the full length before the cut.
    EXPECT_EQ(calls[1].request_body, std::string(16383, 'a') + "\u2026 [16485 bytes total]");
    // Every match of every credential goes, the longest first, over a body
    // of nothing but a short cookie value as over one with a few.
    const struct {
        std::string text;
        std::vector<std::string> credentials;
        std::string masked;
    } masking[] = {
        {"k=abcd&x=abcdabcd", {"abcd"}, "k=***&x=******"},
        {"xabcd ab", {"abcd", "ab"}, "x*** ***"},
        {"aaa", {"aa"}, "***a"},
        {"nothing here", {"abcd"}, "nothing here"},
    };
    // Matches are replaced one by one from left to right without overlap: "abcdabcd" gives two
    // masks, and "aaa" with "aa" gives one mask and the remaining a. Taking "ab" before "abcd"
    // would turn "xabcd" into "x***cd" and leave part of the longer credential readable.
    for (const auto& m : masking) EXPECT_EQ(call_record_text(m.text, m.credentials), m.masked) << m.text;
    std::string repeated;
    for (int i = 0; i < 524'288; ++i) repeated += "abcd";
    const auto all_masked = call_record_text(repeated, {"abcd"});
    EXPECT_TRUE(all_masked.starts_with("******")) << all_masked.substr(0, 20);
    // Masking comes before cutting and measuring: 524288 matches of 4 bytes shrink to 3 bytes
    // each, which makes 1572864, not the 2097152 bytes that came in.
    EXPECT_TRUE(all_masked.ends_with("[1572864 bytes total]")) << all_masked.substr(all_masked.size() - 30);
    // The limit is inclusive: 16384 bytes stay whole, and one more byte brings the cut and the
    // note.
    EXPECT_EQ(call_record_text(std::string(16384, 'x')), std::string(16384, 'x'));
    EXPECT_EQ(call_record_text(std::string(16385, 'x')), std::string(16384, 'x') + "\u2026 [16385 bytes total]");
    secrets::unregister_secret_value("s3cr3t-value");

    // The path, the query and each header are cut like the bodies.
    const std::string big(100'000, 'q');
    // No endpoint has this path, so the reply is a 404, but the request is still logged and takes
    // id 3.
    reply_of(registry, "s", {.method = "POST", .path = "/orders/" + big, .query = big, .headers = {{"X-Tag", big}}});
    const auto cut = std::string(16384, 'q');
    const auto last = registry.calls().back();
    // The 8 bytes of "/orders/" count towards the limit, which leaves room for 16376 of the q's
    // and makes the total 100008.
    EXPECT_EQ(last.path, "/orders/" + std::string(16376, 'q') + "\u2026 [100008 bytes total]");
    EXPECT_EQ(last.query, cut + "\u2026 [100000 bytes total]");
    EXPECT_EQ(last.headers.at("x-tag"), cut + "\u2026 [100000 bytes total]");

    // Three requests are logged already, so these bring the number to 501. The log holds 500
    // records and drops the oldest, which leaves ids 2 to 501. Another request added above would
    // shift these numbers.
    for (int i = 0; i < 498; ++i) reply_of(registry, "s", {.method = "POST", .path = "/orders"});
    calls = registry.calls();
    ASSERT_EQ(calls.size(), 500u);
    EXPECT_EQ(calls.front().id, 2u);
    EXPECT_EQ(calls.back().id, 501u);
    registry.clear_calls();
    reply_of(registry, "s", {.method = "POST", .path = "/orders"});
    // Clearing empties the log but does not restart the numbering, so an id is not handed out
    // twice.
    EXPECT_EQ(registry.calls().at(0).id, 502u);
}

// Does not use run, which would wait until the timeout fault had passed and offers no way to
// cancel. Here the call is brought to its timer, cancelled there, and run to its end.
TEST(MockEngine, AbandonedCallKeepsItsNumberAndWritesNoRecord) {
    MockServices registry;
    registry.install(MockOrigin::file, {{"s", read_service(json::parse(
                                                  R"({"endpoints":[{"path":"/x","response":{"body":"ok"},"fault":{"kind":"timeout","every":1}}]})"))}});
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    bool ended = false;
    bool threw = false;
    boost::asio::co_spawn(io, serve_mock_request(registry, "s", {.method = "GET", .path = "/x"}),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, MockOutcome) {
                              ended = true;
                              threw = e != nullptr;
                          }));
    // Runs until the call is counted and waits on its timer.
    while (registry.call_count("s", 0) == 0) io.run_one();
    // poll runs whatever is ready without blocking, so the coroutine gets from counting the call
    // to waiting on its timer. The assertion after it shows that the call is still pending when
    // the cancellation comes.
    io.poll();
    ASSERT_FALSE(ended);
    // A coroutine started by co_spawn reacts by default to terminal cancellation alone, so a
    // weaker type would be ignored and the timer would run out.
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(ended);
    // The cancelled wait ends as an exception that reaches the handler, not as an ordinary reply.
    EXPECT_TRUE(threw);
    EXPECT_TRUE(registry.calls().empty());
    EXPECT_EQ(registry.call_count("s", 0), 1u);
}

}  // namespace
}  // namespace kelm::mock
