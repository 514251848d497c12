/*
 * Checks the WSDL import both by calling ConnectorsApi directly and by sending requests through a
 * built router. One small document and its expected answer are shared by the tests, so pasted and
 * fetched text are held to the same result. Loopback servers play the remote side, and a test that
 * has to reach one sets up an engine whose allowlist names 127.0.0.1. The cases move from the
 * shape of the request to the judging of URLs, the outcome of a fetch, and finally where fetches
 * run and how many may run together.
 */
#include "api/routes/connectors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/connectors_test_support.hpp"
#include "api/routes/routes.hpp"
#include "core/blocking_pool.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;
using routes::ConnectorsApi;
using routes::WsdlReq;

// One rpc operation with one message part, offered on one SOAP 1.1 port. The names form a chain
// from the port to binding B, port type PT and message In, so a name has to be changed at both
// ends of its link.
const std::string kWsdl =
    R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" )"
    R"(targetNamespace="urn:t"><message name="In"><part name="id"/></message>)"
    R"(<portType name="PT"><operation name="Op"><input message="In"/></operation></portType>)"
    R"(<binding name="B" type="PT"><soap:binding style="rpc"/><operation name="Op">)"
    R"(<soap:operation soapAction="urn:t/Op"/></operation></binding>)"
    R"(<service name="S"><port name="P" binding="B"><soap:address location="http://h/s"/></port></service>)"
    R"(</definitions>)";

// What kWsdl must turn into. The body template is derived from it: operation Op becomes the
// wrapper element in namespace urn:t, and part `id` becomes a child element holding the
// placeholder ${id}.
const json kImported = {{"ok", true},
                        {"wsdl",
                         {{"target_namespace", "urn:t"},
                          {"operations",
                           {{{"name", "Op"},
                             {"action", "urn:t/Op"},
                             {"soap_version", "1.1"},
                             {"style", "rpc"},
                             {"endpoint", "http://h/s"},
                             {"port", "P"},
                             {"service", "S"},
                             {"body", R"(<ns:Op xmlns:ns="urn:t"><id>${id}</id></ns:Op>)"}}}}}}};

// Compared as a whole object, so an extra or missing key in an error answer fails the test too.
json error_body(const std::string& text) {
    return {{"error", text}, {"ok", false}};
}

TEST(WsdlImportRoute, ExactlyOneOfTextAndUrl) {
    const std::string message = "send either `wsdl` (the document text) or `url`";
    // In order: neither field, text with an empty url, text with a url, and text of white space
    // alone. The second shows that an empty url still counts as given.
    const WsdlReq refused[] = {
        {std::nullopt, std::nullopt}, {kWsdl, ""}, {kWsdl, "http://h/"}, {" \n\t", std::nullopt}};
    for (const auto& r : refused) {
        const auto reply = ConnectorsApi::refuse_request(r);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, error_body(message));
    }
    EXPECT_FALSE(ConnectorsApi::refuse_request({kWsdl, std::nullopt}));
    // An empty url on its own is let through, because this step looks at its presence and not at
    // its content.
    EXPECT_FALSE(ConnectorsApi::refuse_request({std::nullopt, ""}));
}

TEST(WsdlImportRoute, PastedTextNeedsNoEngine) {
    auto router = routes::build_router(testing::router_options());
    // The first case pairs a null url, which counts as absent, with white space ahead of the root
    // element, which must not upset the parser. In the last case the url is an empty string, so it
    // counts as given and the request is refused.
    const struct {
        std::string body;
        int status;
        json answer;
    } cases[] = {
        {json{{"wsdl", "  \n" + kWsdl}, {"url", nullptr}}.dump(), 200, kImported},
        {json{{"wsdl", "<description/>"}}.dump(), 422,
         error_body("not a WSDL 1.1 document (root element <description>, expected <definitions>)")},
        {json{{"wsdl", "<definitions/>"}}.dump(), 422,
         error_body("the WSDL lists no service port with SOAP operations")},
        {json{{"wsdl", kWsdl}, {"url", ""}}.dump(), 400, error_body("send either `wsdl` (the document text) or `url`")},
    };
    for (const auto& c : cases) {
        // Names the failing case by the start of its body, since the documents are long.
        SCOPED_TRACE(c.body.substr(0, 60));
        auto request = testing::make_request("POST", "/api/soap/wsdl",
                                             {testing::bearer(), {"Content-Type", "application/json"}}, c.body);
        const auto reply = testing::exchange(*router, request).response;
        EXPECT_EQ(reply.status, c.status);
        // Through the router the body is text and has to be parsed before comparing; direct calls
        // to ConnectorsApi return it as JSON.
        EXPECT_EQ(json::parse(reply.body), c.answer);
    }
    // A URL goes to a thread of its own, which answers later.
    EXPECT_EQ(ConnectorsApi::import_url(std::make_shared<ApiStateData>(), "http://127.0.0.1/x").body,
              error_body("pipeline executor not installed"));
    // A number in place of the text fails while the body is being read, before refuse_request sees
    // it, hence 422 and not 400.
    auto not_text = testing::make_request("POST", "/api/soap/wsdl",
                                          {testing::bearer(), {"Content-Type", "application/json"}}, R"({"wsdl": 5})");
    EXPECT_EQ(testing::exchange(*router, not_text).response.status, 422);
}

TEST(WsdlImportRoute, UrlsAreJudgedBeforeAnythingIsSent) {
    // Counts requests that reach the server; it must still be zero at the end, which shows that
    // each refusal came before a connection was used.
    std::atomic<int> seen{0};
    net::testing::LoopbackHttpServer server([&](const net::testing::SeenRequest&) {
        ++seen;
        return net::testing::CannedReply{200, kWsdl};
    });
    // An engine with no hosts listed: an empty allowlist denies every host instead of allowing
    // all.
    testing::EngineState empty_list;
    EXPECT_EQ(ConnectorsApi::import_url(empty_list.state, server.url() + "/s?wsdl").body,
              error_body("http host '127.0.0.1' denied: the host allowlist is empty (set "
                         "transform.executor.http_host_allowlist)"));
    testing::EngineState other_host({"example.com"});
    EXPECT_EQ(ConnectorsApi::import_url(other_host.state, server.url()).body,
              error_body("http host '127.0.0.1' is not in the allowlist"));
    // The host is on this engine's list, so the scheme is the only ground left for refusing.
    EXPECT_EQ(ConnectorsApi::import_url(other_host.state, "ftp://example.com/s.wsdl").body,
              error_body("unsupported url scheme 'ftp'"));
    EXPECT_EQ(seen.load(), 0);
}

TEST(WsdlImportRoute, FetchedAnswersAndTheirLimits) {
    // Written as a number and not as kMaxWsdlBytes, so a change to that constant shows up here.
    constexpr std::size_t kLimit = 4194304;
    // The exact limit: a comment fills the document up to 4 MiB.
    std::string exact = kWsdl;
    // The 7 is the length of the comment marks, 4 for the opening and 3 for the closing one. The
    // filler takes the rest, so filler, marks and document add up to 4194304 bytes.
    exact.insert(0, "<!--" + std::string(kLimit - kWsdl.size() - 7, 'x') + "-->");
    net::testing::LoopbackHttpServer server([&](const net::testing::SeenRequest& r) {
        if (r.target == "/missing") return net::testing::CannedReply{404, ""};
        if (r.target == "/empty") return net::testing::CannedReply{204, ""};
        // The target would answer with a good document, so a redirect that was followed would show
        // up as a 200.
        if (r.target == "/moved") return net::testing::CannedReply{302, "", {{"Location", "/s"}}};
        if (r.target == "/exact") return net::testing::CannedReply{200, exact};
        // One space more makes 4194305 bytes, the smallest size that must be refused.
        if (r.target == "/over") return net::testing::CannedReply{200, exact + " "};
        // Wrong in both status and size; the expected answer is the one about the status.
        if (r.target == "/missing-large") return net::testing::CannedReply{404, exact + " "};
        // The byte E9 followed by a slash is not valid UTF-8. It must come back in the error text
        // as U+FFFD, the bytes EF BF BD.
        if (r.target == "/latin1") return net::testing::CannedReply{200, "<d\xE9/>"};
        return net::testing::CannedReply{200, kWsdl};
    });
    testing::EngineState engine({"127.0.0.1"});
    ASSERT_EQ(exact.size(), kLimit);
    const struct {
        const char* path;
        int status;
        json answer;
    } cases[] = {
        {"/s?wsdl", 200, kImported},
        {"/exact", 200, kImported},
        {"/over", 502, error_body("response larger than the 4194304-byte limit")},
        {"/missing", 502, error_body("the WSDL server answered 404 Not Found")},
        {"/missing-large", 502, error_body("the WSDL server answered 404 Not Found")},
        {"/moved", 502, error_body("the WSDL server answered 302 Found")},
        {"/empty", 422, json()},
        {"/latin1", 422, error_body("not a WSDL 1.1 document (root element <d\xEF\xBF\xBD>, expected <definitions>)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto reply = ConnectorsApi::import_url(engine.state, server.url() + c.path);
        EXPECT_EQ(reply.status, c.status);
        // A null answer marks the case where just the start of the message is checked, as the rest
        // is the XML parser's own wording.
        if (c.answer.is_null()) {
            EXPECT_TRUE(reply.body["error"].get<std::string>().starts_with("invalid XML: "));
        } else {
            EXPECT_EQ(reply.body, c.answer);
        }
    }

    // Nothing is expected to listen on port 1. No status arrives, so the failure is reported with
    // the fetch prefix and not as a server's answer.
    const auto refused_port = ConnectorsApi::import_url(engine.state, "http://127.0.0.1:1/s");
    EXPECT_EQ(refused_port.status, 502);
    EXPECT_TRUE(refused_port.body["error"].get<std::string>().starts_with("fetching the WSDL: ")) << refused_port.body;
}

// A fetch may wait its full 20 s on a slow server: it runs on the pool for
// calls to peers, so that many of them hold that pool's threads, not one
// new thread each.
TEST(WsdlImportRoute, AFetchRunsOnThePoolForPeerCalls) {
    net::testing::LoopbackHttpServer server([](const net::testing::SeenRequest&) {
        return net::testing::CannedReply{200, kWsdl};
    });
    testing::EngineState engine({"127.0.0.1"});
    // A pool of the test's own with a single thread, put into the state before the router is
    // built, so that its thread count can be read after the answer.
    const auto peers = std::make_shared<core::BlockingPool>(1);
    engine.state->peer_calls = peers;
    auto options = testing::router_options();
    options.state = engine.state;
    auto router = routes::build_router(std::move(options));
    auto request =
        testing::make_request("POST", "/api/soap/wsdl", {testing::bearer(), {"Content-Type", "application/json"}},
                              json{{"url", server.url() + "/s?wsdl"}}.dump());
    const auto reply = testing::exchange(*router, request).response;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body), kImported);
    EXPECT_EQ(peers->threads(), 1u);
}

// Four fetches run at a time; one more while they wait on a silent server
// is refused at once, and a slot is free again once one has ended.
TEST(WsdlImportRoute, AFifthFetchAtOnceIsRefused) {
    // A server that takes connections and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system pick a free one; getsockname reads it back for
    // the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = fmt::format("http://127.0.0.1:{}/s?wsdl", ntohs(address.sin_port));
    // Filled by the acceptor thread and read after its join, so it needs no lock.
    std::vector<int> accepted;
    std::thread acceptor([&] {
        // Takes exactly four connections and ends, which is what lets the join below return.
        for (int i = 0; i < 4; ++i) accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    });
    testing::EngineState engine({"127.0.0.1"});
    // Sized in advance: each thread writes its own element, and the vector must not grow while
    // they run.
    std::vector<int> statuses(4);
    std::vector<std::thread> fetches;
    for (int i = 0; i < 4; ++i)
        fetches.emplace_back([&, i] { statuses[i] = ConnectorsApi::import_url(engine.state, url).status; });
    acceptor.join();  // all four wait on the server now
    // A fetch takes its slot before it connects, so four accepted connections prove four slots
    // held, and this fifth call must return without waiting on the server.
    const auto refused = ConnectorsApi::import_url(engine.state, url);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, error_body("4 WSDL fetches are already running; try again shortly"));
    ::close(listener);
    // Closing the connections ends the waiting fetches now instead of at their 20 s timeout.
    for (const int fd : accepted) ::close(fd);
    // Joined before the statuses are read, and before the last call, which needs the slots that
    // these fetches give back on returning.
    for (auto& fetch : fetches) fetch.join();
    // A connection dropped before any status counts as a failed fetch, so all four report 502.
    EXPECT_EQ(statuses, std::vector<int>(4, 502));
    // The slots are free again: the next fetch is tried (and finds no server).
    EXPECT_EQ(ConnectorsApi::import_url(engine.state, url).status, 502);
}

}  // namespace
}  // namespace kelm::api
