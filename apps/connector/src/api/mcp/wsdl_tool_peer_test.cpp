// The WSDL import tool and POST /api/soap/wsdl against a real SOAP
// service's description on loopback: pasted text, a fetched URL and a URL
// the allowlist refuses answer alike by both roads; a URL that never
// answers holds no thread of the shared blocking pool.
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/api_test_support.hpp"
#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/connectors_test_support.hpp"
#include "api/routes/routes.hpp"
#include "core/blocking_pool.hpp"
#include "core/peer_script_test_support.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// The route's reply, which a fetch sends later from a thread of its own.
http::Response route_reply(Router& router, const json& body) {
    // The body stays empty at first: the router judges the head before it is given any body.
    auto request = api::testing::make_request("POST", "/api/soap/wsdl",
                                              {api::testing::bearer(), {"Content-Type", "application/json"}}, "");
    std::optional<http::HeadDecision> decision;
    router.on_head(request, [&](http::HeadDecision d) { decision = std::move(d); });
    // The decision is read straight after on_head, so the callback must have run by then. A
    // decision that already holds a reply would mean the head was turned away.
    EXPECT_TRUE(decision && !decision->reply);
    request.body = body.dump();
    std::promise<http::Response> answered;
    router.handle(request, [&](http::Reply r) { answered.set_value(std::get<http::Response>(std::move(r))); });
    // Blocks until the handler has replied, which keeps the request and the promise alive for a
    // reply that comes from another thread.
    return answered.get_future().get();
}

// Runs the tool as an editor with a pool, context and audit note of its own, so successive calls
// share nothing but the state.
ToolOutcome tool_reply(const ApiState& state, const json& arguments) {
    boost::asio::thread_pool blocking(1);
    ToolContext context;
    context.principal.name = "vera";
    context.principal.role = iam::Role::Editor;
    context.shared = std::make_shared<const ToolShared>(ToolShared{state, blocking.get_executor()});
    context.audit_note = std::make_shared<AuditCtx>();
    ToolOutcome out = api::testing::run_tool_call("import_wsdl", arguments, context);
    // Waits for work still on the pool before the context goes out of scope.
    blocking.join();
    return out;
}

TEST(WsdlToolPeer, TheToolAnswersAsTheRoute) {
    const auto peer = core::test_support::start_peer_script("soap.sh");
    // Status 77 skips the test; any other status than zero fails it in the next line.
    if (peer.status == 77) GTEST_SKIP() << "the SOAP peer is not installed (scripts/install-deps.sh)";
    ASSERT_EQ(peer.status, 0) << "scripts/peers/soap.sh start failed";
    const std::string url = peer.env.at("SOAP_PEER_URL");
    // Loopback is the one host given to the engine, so the case that names another host is refused
    // with 422.
    api::testing::EngineState engine({"127.0.0.1"});
    RouterOptions options = api::testing::router_options();
    // Router and tool work on the same state, so a difference between their answers comes from the
    // road taken and not from the setup.
    options.state = engine.state;
    auto router = routes::build_router(std::move(options));

    // A small but complete description: one message, port type, binding and service with a single
    // operation, enough for a 200.
    const std::string pasted =
        R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" )"
        R"(targetNamespace="urn:t"><message name="In"><part name="id"/></message>)"
        R"(<portType name="PT"><operation name="Op"><input message="In"/></operation></portType>)"
        R"(<binding name="B" type="PT"><soap:binding style="rpc"/><operation name="Op">)"
        R"(<soap:operation soapAction="urn:t/Op"/></operation></binding>)"
        R"(<service name="S"><port name="P" binding="B"><soap:address location="http://h/s"/></port></service>)"
        R"(</definitions>)";

    struct Case {
        const char* what;
        json arguments;
        // The status expected from the route; the tool's error flag and its http_status field are
        // derived from it.
        int status;
    };
    // The cases span the kinds of outcome: 400 for blank or conflicting arguments, 422 for a
    // refused URL or text that is no WSDL, 502 for a document the peer doesn't have.
    const std::vector<Case> cases = {
        {"a fetched URL", {{"url", url + "/orders11?wsdl"}}, 200},
        {"a URL off the allowlist", {{"url", "http://192.0.2.10/orders?wsdl"}}, 422},
        {"a missing document", {{"url", url + "/missing.wsdl"}}, 502},
        {"pasted text", {{"wsdl", pasted}}, 200},
        {"pasted text that is no WSDL", {{"wsdl", "<definitions/>"}}, 422},
        {"blank text", {{"wsdl", "  "}}, 400},
        {"both", {{"wsdl", "<definitions/>"}, {"url", url}}, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const http::Response by_route = route_reply(*router, c.arguments);
        const ToolOutcome by_tool = tool_reply(engine.state, c.arguments);
        EXPECT_EQ(by_route.status, c.status) << by_route.body;
        EXPECT_EQ(by_tool.is_error, c.status != 200);
        json expected = json::parse(by_route.body);
        // A tool result has no status line, so a failure carries the status inside its value: a
        // 422 must equal the route's body plus http_status 422, while a 200 must equal the body
        // unchanged.
        if (c.status != 200) expected["http_status"] = c.status;
        EXPECT_EQ(by_tool.value, expected);
    }
    core::test_support::stop_peer_script("soap.sh", peer.env.at("SOAP_PEER_DIR"));
}

// A URL whose host never answers holds the fetch for its whole time limit:
// on the pool for calls to peers, while the pool the flows' store work
// shares stays free.
TEST(WsdlToolPeer, AFetchThatHangsLeavesTheSharedBlockingPoolFree) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The listener takes the connection but never writes
    // to it.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x?wsdl";
    api::testing::EngineState engine({"127.0.0.1"});
    auto peers = std::make_shared<core::BlockingPool>(2);
    engine.state->peer_calls = peers;

    // A single thread makes the test sharp: a fetch running here would keep the task posted below
    // from starting.
    boost::asio::thread_pool blocking(1);
    ToolContext context;
    context.principal.name = "vera";
    context.principal.role = iam::Role::Editor;
    context.shared = std::make_shared<const ToolShared>(ToolShared{engine.state, blocking.get_executor()});
    context.audit_note = std::make_shared<AuditCtx>();
    // run_tool_call returns only when the tool has ended, so it needs a thread of its own. The
    // lambda borrows the context and the URL, which must outlive the call.
    auto call = std::async(std::launch::async, [&] {
        return api::testing::run_tool_call("import_wsdl", json{{"url", url}}, context);
    });
    // The fetch is under way once its connection comes in.
    boost::asio::ip::tcp::socket held = silent.accept();
    // Posted only after the connection was accepted, when the fetch is known to hold its thread;
    // posted earlier, the task could slip in ahead of it.
    std::promise<void> ran;
    boost::asio::post(blocking, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A wait of zero only polls. Had the fetch already ended, the free pool would prove nothing.
    EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the fetch still waits";
    held.close();  // the fetch ends, unanswered
    // Collected before the join and the end of scope, since the call still uses the pool and the
    // context.
    const ToolOutcome out = call.get();
    blocking.join();
    EXPECT_TRUE(out.is_error) << out.value.dump();
}

}  // namespace
}  // namespace kelm::api::mcp
