// The built service with its OPC UA server against a node-opcua client
// (scripts/peers/opcua/client.mjs): records fired through the API by inject
// sources run through the flow into the hub sink and reach the client's
// subscription; the status shows the server and counts the client; the
// service stops in order while a client is subscribed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "opcua_server/runtime/runtime_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::opcua_server::test_support::client_env;
using kelm::opcua_server::test_support::ClientRun;
using kelm::opcua_server::test_support::node_opcua_installed;
using kelm::opcua_server::test_support::NodeClient;
using kelm::startup::test_support::read_file;

// Two inject sources of one machine that differ in spindle speed; they fire
// only when asked through the API.
constexpr const char* kSources = R"([
  {"kind":"inject","id":"slow","payload":{"machine":{"id":"press-1"},"source":"inject",
   "status":{"state":"running"},"spindle":{"speed":1200},"timestamp":"2026-01-01T00:00:00Z"}},
  {"kind":"inject","id":"fast","payload":{"machine":{"id":"press-1"},"source":"inject",
   "status":{"state":"running"},"spindle":{"speed":2400},"timestamp":"2026-01-01T00:00:01Z"}}])";

constexpr const char* kFlow = R"({"nodes":[
    {"id":"in","type":"source","match":"inject:*"},
    {"id":"live","type":"sink","sink":"hub"}],
  "edges":[{"id":"a","from":"in","to":"live"}]})";

// Port 0, None beside Basic256Sha256 in both modes, anonymous and one user.
constexpr const char* kServer =
    "opcua_server:\n"
    "  enabled: true\n"
    "  endpoint: opc.tcp://127.0.0.1:0\n"
    "  security_policies: [None, Basic256Sha256]\n"
    "  anonymous: true\n"
    "  users:\n"
    "    - name: op\n"
    "      password: s3cret\n"
    "  trust_client_certs: true\n";

constexpr const char* kSpeed = "ns=2;s=press-1.spindle.speed";

// Records posted to the ingest API go straight to the hub sink.
constexpr const char* kIngestFlow = R"({"nodes":[
    {"id":"in","type":"source","match":"plant:*"},
    {"id":"live","type":"sink","sink":"hub"}],
  "edges":[{"id":"a","from":"in","to":"live"}]})";

class OpcuaService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    void start_service(const char* flow = kFlow, const char* sources = kSources) {
        fs::create_directories(dir / "data");
        std::ofstream(dir / "data" / "sources.runtime.json") << sources;
        std::ofstream(dir / "data" / "flow.json") << flow;
        start({write_config(kServer).string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    }

    // GET /api/status: the raw body.
    std::string status_text() {
        const std::string answer = get("/api/status", bearer());
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : answer.substr(body + 4);
    }

    // The `opcua_server` object; empty when the reply holds none.
    nlohmann::json opcua_status() {
        const auto body = nlohmann::json::parse(status_text(), nullptr, false);
        if (!body.is_object() || !body.contains("opcua_server") || !body["opcua_server"].is_object())
            return nlohmann::json::object();
        return body["opcua_server"];
    }

    // The `opcua_server` object once `done` holds, or the last one seen.
    nlohmann::json wait_status(const std::function<bool(const nlohmann::json&)>& done) {
        nlohmann::json s;
        for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            s = opcua_status();
            if (done(s)) break;
            std::this_thread::sleep_for(50ms);
        }
        return s;
    }

    // The source's worker may be in one of its routine polls; the service
    // then answers "busy; try again", and the test does, as a caller would.
    void inject(const std::string& source) {
        std::string answer;
        for (int attempt = 0; attempt < 50; ++attempt) {
            answer = request("POST", fmt::format("/api/sources/{}/inject", source), bearer());
            if (answer.find("is busy; try again") == std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
    }
};

TEST_F(OpcuaService, InjectedRecordsReachASubscribedClientAndTheStatusCountsIt) {
    if (!node_opcua_installed()) GTEST_SKIP() << "node-opcua is not installed";
    start_service();

    // Port 0: the status and the log line carry the port the system chose.
    const std::string text = status_text();
    const nlohmann::json status = opcua_status();
    const std::string bind = status.value("bind", "");
    ASSERT_TRUE(bind.starts_with("127.0.0.1:")) << text;
    const std::string port = bind.substr(bind.find(':') + 1);
    EXPECT_NE(port, "0");
    const std::string endpoint = fmt::format("opc.tcp://127.0.0.1:{}/", port);
    EXPECT_EQ(status["endpoint"], endpoint);
    const std::string log = read_file(dir / "stdout");
    const auto listening = log.find(fmt::format(
        "OPC-UA server listening on {}, clients connect to {} (namespace urn:kelm-loom:machines = ns 2, read-only, "
        "policies [\"None\", \"Basic256Sha256\"], anonymous, 1 user(s))",
        bind, endpoint));
    EXPECT_NE(listening, std::string::npos) << log;
    // The server comes up before the flow engine.
    EXPECT_LT(listening, log.find("flow ready: ")) << log;

    // Exactly the server's members, written in byte order like every object
    // of the status.
    const std::vector<std::string> members = {"enabled", "endpoint",       "bind",         "loopback_only",
                                              "security_policies", "anonymous", "users",    "read_only",
                                              "sessions",          "devices",   "variables", "records",
                                              "lagged_records",    "skipped"};
    std::vector<std::string> in_byte_order = members;
    std::sort(in_byte_order.begin(), in_byte_order.end());
    const auto object = text.find("\"opcua_server\":{");
    ASSERT_NE(object, std::string::npos) << text;
    std::vector<std::string> present;
    for (const auto& [key, value] : status.items()) present.push_back(key);
    EXPECT_EQ(present, in_byte_order);
    std::size_t at = object;
    for (const auto& key : in_byte_order) {
        const auto next = text.find(fmt::format("\"{}\":", key), at);
        EXPECT_NE(next, std::string::npos) << key << " out of order in " << text.substr(object);
        if (next != std::string::npos) at = next;
    }
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["loopback_only"], true);
    EXPECT_EQ(status["security_policies"], nlohmann::json::array({"None", "Basic256Sha256"}));
    EXPECT_EQ(status["anonymous"], true);
    EXPECT_EQ(status["users"], 1);
    EXPECT_EQ(status["read_only"], true);
    EXPECT_EQ(status["sessions"], 0);
    EXPECT_EQ(status["devices"], 0);

    inject("inject:slow");
    EXPECT_EQ(wait_status([](const auto& s) { return s.value("records", 0) == 1; })["devices"], 1);

    NodeClient client(client_env(dir, "Basic256Sha256", "SignAndEncrypt", "s3cret"), endpoint, kSpeed, "2400");
    ASSERT_TRUE(client.wait_for_line("subscribed", 60s)) << client.finish(1s).out.dump();
    EXPECT_EQ(wait_status([](const auto& s) { return s.value("sessions", 0) == 1; })["sessions"], 1);
    inject("inject:fast");
    const ClientRun run = client.finish(60s);
    ASSERT_EQ(run.status, 0) << run.out.dump();
    EXPECT_EQ(run.out["endpoints"],
              nlohmann::json::array({"None/None", "Basic256Sha256/Sign", "Basic256Sha256/SignAndEncrypt"}));
    EXPECT_NE(std::find(run.out["browse"].begin(), run.out["browse"].end(), "press-1"), run.out["browse"].end());
    EXPECT_EQ(run.out["read"], (nlohmann::json{{"status", "Good"}, {"value", 1200}}));
    EXPECT_EQ(run.out["sessions"], 1);
    ASSERT_FALSE(run.out["notifications"].empty()) << run.out.dump();
    EXPECT_EQ(run.out["notifications"].front(), 1200);
    EXPECT_EQ(run.out["notifications"].back(), 2400);
    EXPECT_EQ(run.out["write"], "BadNotWritable");

    // The closed session is no longer counted; both records were applied.
    const auto after = wait_status([](const auto& s) { return s.value("sessions", 1) == 0; });
    EXPECT_EQ(after["sessions"], 0);
    EXPECT_EQ(after["records"], 2);
    EXPECT_EQ(after["lagged_records"], 0);

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

// The whole road: records posted to the ingest API run through the flow into
// the hub sink and reach a subscribed client with the value and the quality
// they were sent with.
TEST_F(OpcuaService, IngestedRecordsReachASubscribedClientWithTheirValuesAndQuality) {
    if (!node_opcua_installed()) GTEST_SKIP() << "node-opcua is not installed";
    start_service(kIngestFlow, "[]");
    const std::string bind = opcua_status().value("bind", "");
    ASSERT_TRUE(bind.starts_with("127.0.0.1:")) << status_text();
    const std::string endpoint = fmt::format("opc.tcp://127.0.0.1:{}/", bind.substr(bind.find(':') + 1));
    auto ingest = [&](int speed, const char* quality, const char* at) {
        const std::string body = fmt::format(
            R"({{"machine":{{"id":"press-1"}},"source":"plant","status":{{"state":"running"}},)"
            R"("spindle":{{"speed":{}}},"quality":"{}","timestamp":"{}"}})",
            speed, quality, at);
        const std::string answer = request("POST", "/api/ingest/plant/press-1", bearer(), body);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    };

    ingest(1200, "good", "2026-01-01T00:00:00Z");
    EXPECT_EQ(wait_status([](const auto& s) { return s.value("records", 0) == 1; })["records"], 1);
    NodeClient client(client_env(dir, "Basic256Sha256", "SignAndEncrypt", "s3cret"), endpoint, kSpeed, "2400");
    ASSERT_TRUE(client.wait_for_line("subscribed", 60s)) << client.finish(1s).out.dump();
    ingest(2400, "uncertain", "2026-01-01T00:00:01Z");
    const ClientRun run = client.finish(60s);
    ASSERT_EQ(run.status, 0) << run.out.dump();
    EXPECT_EQ(run.out["read"], (nlohmann::json{{"status", "Good"}, {"value", 1200}}));
    ASSERT_FALSE(run.out["notifications"].empty()) << run.out.dump();
    EXPECT_EQ(run.out["notifications"].front(), 1200);
    EXPECT_EQ(run.out["qualities"].front(), "Good");
    EXPECT_EQ(run.out["notifications"].back(), 2400);
    EXPECT_EQ(run.out["qualities"].back(), "Uncertain");

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

TEST_F(OpcuaService, StopsInOrderWhileAClientIsSubscribed) {
    if (!node_opcua_installed()) GTEST_SKIP() << "node-opcua is not installed";
    start_service();
    inject("inject:slow");
    const auto status = wait_status([](const auto& s) { return s.value("records", 0) == 1; });
    // A value that never comes keeps the client subscribed.
    NodeClient client(client_env(dir, "None", "None"), status.value("endpoint", ""), kSpeed, "-1");
    ASSERT_TRUE(client.wait_for_line("subscribed", 60s)) << client.finish(1s).out.dump();
    EXPECT_EQ(wait_status([](const auto& s) { return s.value("sessions", 0) == 1; })["sessions"], 1);

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    const std::string log = read_file(dir / "stdout");
    // Each of the server's two tasks ended within its 3 s.
    EXPECT_EQ(log.find("OPC-UA server task did not stop within"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown complete"), std::string::npos) << log;
}

}  // namespace
