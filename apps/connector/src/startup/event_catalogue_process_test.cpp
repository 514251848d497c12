// The event catalogue as start-up fills it, seen through the running
// service: the types of `<data_dir>/events` beside the shipped ones, flows
// whose event and validate nodes name them deploy and run, and the
// personal-data fields a type's schema marks (through a reference and an
// allOf branch) are masked in what the API shows.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// A user's type whose personal data sits behind a reference and in an
// allOf branch.
constexpr const char* kOrderPlaced = R"({
  "name": "order.placed",
  "description": "An order was placed in the web shop",
  "owner": "Sales",
  "schema": {
    "type": "object",
    "$defs": {"person": {"type": "object", "properties": {"email": {"type": "string", "x-sensitive": true}}}},
    "required": ["order_id"],
    "properties": {"order_id": {"type": "string"}, "buyer": {"$ref": "#/$defs/person"}},
    "allOf": [{"properties": {"phone": {"type": "string", "x-sensitive": true}}}]
  },
  "example": {"order_id": "o-1", "buyer": {"email": "ann@example.com"}, "phone": "+62811"}
})";

class EventCatalogueService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    std::string flow_test(const json& flow, const json& record) {
        return request("POST", "/api/flow/test", bearer(),
                       json{{"flow", flow}, {"source_node", "src"}, {"record", record}}.dump());
    }
};

TEST_F(EventCatalogueService, FlowsOnShippedAndFileTypesRunAndPersonalDataIsMasked) {
    fs::create_directories(dir / "data" / "events");
    std::ofstream(dir / "data" / "events" / "order.placed.json") << kOrderPlaced;
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    // Shipped types: validated, then wrapped into an envelope.
    const json shipped = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"webhook:payments"},
        {"id":"v","type":"validate","schema":"payment.confirmed"},
        {"id":"e","type":"event","event_type":"payment.confirmed","source":"gateway"}],
      "edges":[{"id":"a","from":"src","to":"v"},{"id":"b","from":"v","to":"e"}]})");
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", shipped}}.dump());
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;

    const json payment = {{"payment_id", "p-1"},     {"order_id", "o-1"}, {"amount", 150000},
                          {"currency", "IDR"},       {"method", "qris"},  {"paid_at", "2026-03-02T09:31:12Z"},
                          {"outlet_code", "GATE-01"}};
    json ran = body_of(flow_test(shipped, payment));
    EXPECT_EQ(ran.value("ok", false), true) << ran.dump();
    json bad = payment;
    bad["amount"] = -5;
    ran = body_of(flow_test(shipped, bad));
    EXPECT_EQ(ran.value("ok", true), false) << ran.dump();
    EXPECT_NE(ran.dump().find("does not match event type 'payment.confirmed': /amount: "), std::string::npos)
        << ran.dump();

    // A type of the directory: known to the deploy, checked by its schema,
    // and its marked fields masked on the way out.
    const json custom = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"webhook:orders"},
        {"id":"v","type":"validate","schema":"order.placed"}],
      "edges":[{"id":"a","from":"src","to":"v"}]})");
    const std::string custom_deployed = request("PUT", "/api/flow", bearer(), json{{"flow", custom}}.dump());
    ASSERT_TRUE(custom_deployed.starts_with("HTTP/1.1 200")) << custom_deployed;
    const json envelope = {
        {"event_id", "e-1"},
        {"type", "order.placed"},
        {"source", "shop"},
        {"occurred_at", "2026-03-02T09:31:12.000Z"},
        {"data", {{"order_id", "o-7"}, {"buyer", {{"email", "bob@example.com"}}}, {"phone", "+62899"}}}};
    ran = body_of(flow_test(custom, envelope));
    ASSERT_EQ(ran.value("ok", false), true) << ran.dump();
    const json& data = ran.at("record_used").at("data");
    EXPECT_EQ(data.at("order_id"), "o-7");
    EXPECT_EQ(data.at("buyer").at("email"), "***");
    EXPECT_EQ(data.at("phone"), "***");
    EXPECT_EQ(ran.dump().find("bob@example.com"), std::string::npos) << ran.dump();

    // A type nobody defined refuses the deploy.
    const std::string refused = request(
        "PUT", "/api/flow", bearer(),
        R"({"flow":{"nodes":[{"id":"src","type":"source","match":"webhook:x"},{"id":"v","type":"validate","schema":"order.shipped"}],"edges":[{"id":"a","from":"src","to":"v"}]}})");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 422")) << refused;
    EXPECT_NE(refused.find("order.shipped"), std::string::npos) << refused;
}

}  // namespace
