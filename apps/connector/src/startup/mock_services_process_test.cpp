// The mock registry as start-up fills it, seen through the running service:
// mocks.json in the data directory names a service a deployed flow's mocked
// http node may use, and a faulty file is only a warning.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

constexpr const char* kMocksJson = R"({"erp": {"endpoints": [
  {"method": "POST", "path": "/orders", "response": {"status": 201, "body": {"order": "JE-${call}-from-mock"}}}
]}})";

// One node answers from mocks.json, the other from the flow's own `mocks`,
// which the deploy installs.
const json kFlow = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"webhook:orders"},
    {"id":"call_erp","type":"http","url":"https://erp.example.invalid/orders","method":"POST",
     "mock":true,"mock_service":"erp"},
    {"id":"call_crm","type":"http","url":"https://crm.example.invalid/leads","method":"POST",
     "mock":true,"mock_service":"crm"}],
  "edges":[{"id":"a","from":"src","to":"call_erp"},{"id":"b","from":"call_erp","to":"call_crm"}],
  "mocks":{"crm":{"endpoints":[{"path":"/leads","response":{"body":{"lead":"CRM-${call}-from-flow"}}}]}}})");

class MockServicesService : public kelm::startup::test_support::ServiceProcessTest {};

TEST_F(MockServicesService, FlowCheckResolvesMocksJsonAndTheFlowsOwnMocks) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "mocks.json") << kMocksJson;
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    // The flow check resolves the service the node names from mocks.json.
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", kFlow}}.dump());
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;

    // The deploy's findings name both services as mocked, none as missing.
    EXPECT_EQ(deployed.find("is not defined"), std::string::npos) << deployed;
    EXPECT_EQ(read_file(dir / "stdout").find("mocks.json ignored"), std::string::npos);

    // The live flow's own services are no clash for the next deploy of it.
    const std::string again = request("PUT", "/api/flow", bearer(), json{{"flow", kFlow}}.dump());
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
    EXPECT_EQ(again.find("defined in both"), std::string::npos) << again;
}

TEST_F(MockServicesService, FaultyMocksJsonIsAWarningAndDefinesNothing) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "mocks.json") << "\xEF\xBB\xBF" << kMocksJson;
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    EXPECT_NE(read_file(dir / "stdout").find("mocks.json ignored: "), std::string::npos) << read_file(dir / "stdout");

    const std::string refused = request("PUT", "/api/flow", bearer(), json{{"flow", kFlow}}.dump());
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 422")) << refused;
    EXPECT_NE(refused.find("mock service 'erp' is not defined"), std::string::npos) << refused;
}

}  // namespace
