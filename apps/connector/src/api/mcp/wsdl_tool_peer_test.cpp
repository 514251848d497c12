// The WSDL import tool and POST /api/soap/wsdl against a real SOAP
// service's description on loopback: pasted text, a fetched URL and a URL
// the allowlist refuses answer alike by both roads.
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/api_test_support.hpp"
#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/connectors_test_support.hpp"
#include "api/routes/routes.hpp"
#include "core/peer_script_test_support.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// The route's reply, which a fetch sends later from a thread of its own.
http::Response route_reply(Router& router, const json& body) {
    auto request = api::testing::make_request("POST", "/api/soap/wsdl",
                                              {api::testing::bearer(), {"Content-Type", "application/json"}}, "");
    std::optional<http::HeadDecision> decision;
    router.on_head(request, [&](http::HeadDecision d) { decision = std::move(d); });
    EXPECT_TRUE(decision && !decision->reply);
    request.body = body.dump();
    std::promise<http::Response> answered;
    router.handle(request, [&](http::Reply r) { answered.set_value(std::get<http::Response>(std::move(r))); });
    return answered.get_future().get();
}

ToolOutcome tool_reply(const ApiState& state, const json& arguments) {
    boost::asio::thread_pool blocking(1);
    ToolContext context;
    context.principal.name = "vera";
    context.principal.role = iam::Role::Editor;
    context.shared = std::make_shared<const ToolShared>(ToolShared{state, blocking.get_executor()});
    context.audit_note = std::make_shared<AuditCtx>();
    ToolOutcome out = api::testing::run_tool_call("import_wsdl", arguments, context);
    blocking.join();
    return out;
}

TEST(WsdlToolPeer, TheToolAnswersAsTheRoute) {
    const auto peer = core::test_support::start_peer_script("soap.sh");
    if (peer.status == 77) GTEST_SKIP() << "the SOAP peer is not installed (scripts/install-deps.sh)";
    ASSERT_EQ(peer.status, 0) << "scripts/peers/soap.sh start failed";
    const std::string url = peer.env.at("SOAP_PEER_URL");
    api::testing::EngineState engine({"127.0.0.1"});
    RouterOptions options = api::testing::router_options();
    options.state = engine.state;
    auto router = routes::build_router(std::move(options));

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
        int status;
    };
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
        if (c.status != 200) expected["http_status"] = c.status;
        EXPECT_EQ(by_tool.value, expected);
    }
    core::test_support::stop_peer_script("soap.sh", peer.env.at("SOAP_PEER_DIR"));
}

}  // namespace
}  // namespace kelm::api::mcp
