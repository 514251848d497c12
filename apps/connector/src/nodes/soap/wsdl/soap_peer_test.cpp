// Envelopes we build, sent to a real SOAP service of either version, its
// answers and faults read back, and its own WSDL imported.
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/peer_script_test_support.hpp"
#include "net/http_client.hpp"
#include "nodes/soap/wsdl/soap_envelope.hpp"
#include "nodes/soap/wsdl/soap_fault.hpp"
#include "nodes/soap/wsdl/wsdl.hpp"
#include "xml/xml_value.hpp"

namespace kelm::pipeline::soap {
namespace {

using core::test_support::PeerStart;

// One service process is shared by the suite's tests, while each test builds its own client. The
// tests only send requests and read answers, so their order doesn't matter.
class SoapPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new PeerStart(core::test_support::start_peer_script("soap.sh")); }
    // Runs whatever status the start gave, even when the tests were skipped. The directory is read
    // from `peer_` before it is deleted.
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("soap.sh", peer_->env["SOAP_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override {
        // Status 77 means the service isn't installed and skips the test; another nonzero status
        // fails it, so a broken service can't pass for an absent one.
        if (peer_->status == 77) GTEST_SKIP() << "the SOAP peer is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(peer_->status, 0) << "scripts/peers/soap.sh start failed";
        url_ = peer_->env["SOAP_PEER_URL"];
        auto client = net::HttpClient::build(net::HttpClientOptions{std::chrono::seconds(10), {}, false, {}});
        ASSERT_TRUE(client);
        client_ = *client;
    }

    // The `id` goes into the markup unescaped, so callers must pass text that is valid XML
    // content. The version picks both the envelope and the path. Without an answer, the failure is
    // recorded and an empty response returned, which the callers' status checks then reject as
    // well.
    net::HttpResponse call(SoapVersion version, const std::string& id) const {
        HeaderList headers;
        add_soap_headers(headers, version, std::string("urn:kelm:orders/GetOrder"));
        const std::string body =
            soap_envelope(version, "<ns:GetOrder xmlns:ns=\"urn:kelm:orders\"><id>" + id + "</id></ns:GetOrder>", "");
        const auto outcome =
            client_->send({"POST", url_ + (version == SoapVersion::v1_2 ? "/orders12" : "/orders11"), headers, body});
        EXPECT_TRUE(outcome.response) << outcome.detail;
        return outcome.response.value_or(net::HttpResponse{});
    }

    static inline PeerStart* peer_ = nullptr;
    std::string url_;
    net::HttpClientRef client_;
};

// The returned node points into `doc`, so the document must outlive it.
std::optional<pugi::xml_node> body_child(const xml::XmlDocument& doc, std::string_view local) {
    const auto body = xml::find_child_element(doc.root(), "Body");
    return body ? xml::find_child_element(*body, local) : std::nullopt;
}

TEST_F(SoapPeer, BothVersionsAnswerOurEnvelopes) {
    for (const auto version : {SoapVersion::v1_1, SoapVersion::v1_2}) {
        SCOPED_TRACE(version == SoapVersion::v1_1 ? "1.1" : "1.2");
        const auto answer = call(version, "A-7");
        EXPECT_EQ(answer.status, 200) << answer.body;
        xml::XmlDocument doc;
        ASSERT_TRUE(xml::parse_xml(answer.body, doc)) << answer.body;
        const auto response = body_child(doc, "GetOrderResponse");
        ASSERT_TRUE(response) << answer.body;
        // The whole object is compared, so an extra or missing field in the answer fails too.
        EXPECT_EQ(xml::xml_element_to_value(*response, {}), (nlohmann::json{{"id", "A-7"}, {"status", "open"}}));
    }
}

TEST_F(SoapPeer, FaultsOfBothVersionsAreRead) {
    const struct {
        SoapVersion version;
        SoapFault expected;
    } cases[] = {
        {SoapVersion::v1_1, {"soap:Server", "no such order", std::nullopt, nullptr}},
        {SoapVersion::v1_2, {"soap:Sender/tns:BadOrder", "no such order", std::nullopt, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version == SoapVersion::v1_1 ? "1.1" : "1.2");
        const auto answer = call(c.version, "bad");
        // A fault comes with HTTP status 500 in both versions, so its body has to be read despite
        // the error status.
        EXPECT_EQ(answer.status, 500);
        xml::XmlDocument doc;
        ASSERT_TRUE(xml::parse_xml(answer.body, doc)) << answer.body;
        const auto fault = body_child(doc, "Fault");
        ASSERT_TRUE(fault) << answer.body;
        EXPECT_EQ(soap_fault_to_error(*fault, {}), c.expected);
    }
}

TEST_F(SoapPeer, ImportsTheServiceDescription) {
    // The description is fetched from the 1.1 address only, yet it must list the ports of both
    // versions.
    const auto fetched = client_->send({"GET", url_ + "/orders11?wsdl", {}, std::nullopt});
    ASSERT_TRUE(fetched.response) << fetched.detail;
    const auto summary = parse_wsdl(fetched.response->body);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->target_namespace, "urn:kelm:orders");
    // `customer` has fields of its own, so their placeholders carry its name as a path, such as
    // customer.city, while `id` stands alone.
    const std::string body =
        R"(<ns:GetOrder xmlns:ns="urn:kelm:orders"><id>${id}</id><customer><name>${customer.name}</name>)"
        R"(<city>${customer.city}</city></customer></ns:GetOrder>)";
    // One operation behind two ports gives two entries that differ in version, endpoint and port,
    // in the order the document lists the ports.
    const std::vector<WsdlOperation> expected = {
        {"GetOrder", "urn:kelm:orders/GetOrder", "1.1", "document", url_ + "/orders11", "OrdersSoap11Port",
         "OrdersService", body},
        {"GetOrder", "urn:kelm:orders/GetOrder", "1.2", "document", url_ + "/orders12", "OrdersSoap12Port",
         "OrdersService", body},
    };
    EXPECT_EQ(summary->operations, expected);
}

}  // namespace
}  // namespace kelm::pipeline::soap
