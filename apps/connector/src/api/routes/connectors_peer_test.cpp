// The WSDL import route against a real SOAP service's own description.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routes/connectors.hpp"
#include "api/routes/connectors_test_support.hpp"
#include "core/peer_script_test_support.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;

// Starts the service through its script and imports its description from the live address, then
// asks for a missing path and for a document over the size limit. Both of those must end in 502,
// each with its own message.
TEST(WsdlImportPeer, ImportsTheServiceDescriptionFromItsUrl) {
    const auto peer = core::test_support::start_peer_script("soap.sh");
    if (peer.status == 77) GTEST_SKIP() << "the SOAP peer is not installed (scripts/install-deps.sh)";
    ASSERT_EQ(peer.status, 0) << "scripts/peers/soap.sh start failed";
    const std::string url = peer.env.at("SOAP_PEER_URL");
    // The allowlist names the loopback host; without that entry import_url would answer 422 and
    // never reach the service.
    testing::EngineState engine({"127.0.0.1"});

    const auto reply = routes::ConnectorsApi::import_url(engine.state, url + "/orders11?wsdl");
    const auto missing = routes::ConnectorsApi::import_url(engine.state, url + "/missing.wsdl");
    const auto large = routes::ConnectorsApi::import_url(engine.state, url + "/large.wsdl");
    // Stopped once the three replies are held, so the checks below work on saved values and a
    // failing one leaves no service running.
    core::test_support::stop_peer_script("soap.sh", peer.env.at("SOAP_PEER_DIR"));

    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string body =
        R"(<ns:GetOrder xmlns:ns="urn:kelm:orders"><id>${id}</id><customer><name>${customer.name}</name>)"
        R"(<city>${customer.city}</city></customer></ns:GetOrder>)";
    // The same operation is offered on two ports: the entries share name, action, style, service
    // and body, and differ in SOAP version, path and port.
    const auto operation = [&](const char* version, const std::string& path, const char* port) {
        return json{{"name", "GetOrder"},         {"action", "urn:kelm:orders/GetOrder"},
                    {"soap_version", version},    {"style", "document"},
                    {"endpoint", url + path},     {"port", port},
                    {"service", "OrdersService"}, {"body", body}};
    };
    EXPECT_EQ(reply.body, (json{{"ok", true},
                                {"wsdl",
                                 {{"target_namespace", "urn:kelm:orders"},
                                  {"operations",
                                   {operation("1.1", "/orders11", "OrdersSoap11Port"),
                                    operation("1.2", "/orders12", "OrdersSoap12Port")}}}}}));
    EXPECT_EQ(missing.status, 502);
    EXPECT_EQ(missing.body["error"], "the WSDL server answered 404 Not Found");
    EXPECT_EQ(large.status, 502);
    // The number is kMaxWsdlBytes written out: 4 * 1024 * 1024 = 4194304.
    EXPECT_EQ(large.body["error"], "response larger than the 4194304-byte limit");
}

}  // namespace
}  // namespace kelm::api
