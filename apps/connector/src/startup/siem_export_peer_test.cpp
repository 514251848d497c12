// The SIEM export as start-up fills it, seen through the running service:
// the start-up line, the status and test routes with the export on and off,
// a bad webhook header that keeps every sink off, an audit row and a
// warning line arriving at a webhook sink (the HTTP peer's SIEM stand-in),
// and the sinks' counters on /metrics.
#include <csignal>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/peer_script_test_support.hpp"
#include "insight/insight_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::insight::testing_support::HttpPeer;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// A record every 50 ms into a transform that always throws: warning lines
// while the service runs.
void write_siem_warning_flow(const fs::path& data) {
    fs::create_directories(data);
    std::ofstream(data / "sources.runtime.json") << R"([{"kind":"inject","id":"feed","interval_ms":50,
        "payload":{"machine":{"id":"feed"},"source":"inject","status":{"state":"running"},
                   "timestamp":"2024-01-01T00:00:00Z"}}])";
    std::ofstream(data / "flow.json") << R"({"nodes":[
        {"id":"in","type":"source","match":"inject:*"},
        {"id":"boom","type":"transform","on_error":"fail","script":"function transform(r) { throw new Error('boom'); }"},
        {"id":"out","type":"sink","sink":"hub"}],
      "edges":[{"id":"a","from":"in","to":"boom"},{"id":"b","from":"boom","to":"out"}]})";
}

// The answer's body after its header.
std::string siem_reply_body(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class SiemExportProcess : public kelm::startup::test_support::ServiceProcessTest {
protected:
    static void SetUpTestSuite() { HttpPeer::shared(); }
    void SetUp() override {
        ServiceProcessTest::SetUp();
        auto& http = HttpPeer::shared();
        if (http.skipped()) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
        http.reset();
    }
    // Every event the webhook stand-in received, in order.
    std::vector<json> webhook_events() const {
        std::vector<json> out;
        for (auto& r : HttpPeer::shared().requests()) {
            if (r["path"] != "/siem/webhook") continue;
            std::istringstream lines(r["body"].get<std::string>());
            for (std::string line; std::getline(lines, line);)
                if (!line.empty()) out.push_back(json::parse(line));
        }
        return out;
    }
    void stop() {
        ::kill(pid, SIGINT);
        EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    }
    std::string siem_section(const std::string& webhook_extra = "") const {
        return fmt::format(R"(
insight:
  metrics: {{enabled: true}}
  siem:
    enabled: true
    host: edge-test
    batch: {{flush_secs: 1}}
    retry: {{max_attempts: 1}}
    sinks:
      - kind: syslog
        address: "127.0.0.1:{}"
      - kind: webhook
        url: "{}/siem/webhook"{}
)",
                           closed_port, HttpPeer::shared().url(), webhook_extra);
    }
    // Nothing listens there.
    int closed_port = kelm::startup::test_support::free_port();
};

// A start-up that fails after the export started (here the identity
// stores cannot open) still sends what it logged before the failure.
TEST_F(SiemExportProcess, AStartUpThatFailsStillSendsWhatItLogged) {
    fs::create_directories(dir / "data" / "audit.db");
    std::ofstream(dir / "data" / "flow.json") << R"({"nodes":[{"id":"bad","type":"no-such-type"}],"edges":[]})";
    start({write_config(siem_section()).string()});
    EXPECT_EQ(wait_exit(60s), 1) << read_file(dir / "stderr");
    bool sent = false;
    for (const auto& e : webhook_events())
        sent = sent || (e["stream"] == "logs" && e.dump().find("node 'bad'") != std::string::npos);
    EXPECT_TRUE(sent) << json(webhook_events()).dump(1);
}

TEST_F(SiemExportProcess, AuditRowsAndWarningLinesReachTheSink) {
    write_siem_warning_flow(dir / "data");
    start({write_config(siem_section()).string()});
    ASSERT_TRUE(wait_for_output(
        "SIEM export: 2 sink(s) [syslog-1, webhook-2], streams: audit=true alerts=true logs=true (warn)", 60s))
        << read_file(dir / "stdout");
    ASSERT_TRUE(wait_for_output("HTTP server listening", 60s)) << read_file(dir / "stdout");

    auto status = json::parse(siem_reply_body(get("/api/siem/status", bearer())));
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["host"], "edge-test");
    ASSERT_EQ(status["sinks"].size(), 2u);
    EXPECT_EQ(status["sinks"][0]["name"], "syslog-1");
    EXPECT_EQ(status["sinks"][1]["name"], "webhook-2");

    auto test = json::parse(siem_reply_body(request("POST", "/api/siem/test", bearer(), "")));
    EXPECT_EQ(test, (json{{"ok", false},
                          {"results",
                           {{{"error", fmt::format("connect to 127.0.0.1:{}: Connection refused (os error 111)",
                                                   closed_port)},
                             {"ok", false},
                             {"sink", "syslog-1"}},
                            {{"ok", true}, {"sink", "webhook-2"}}}}}));

    // The test's own audit row, and some warning or error line of the flow.
    auto arrived = [&] {
        bool audit = false, warning = false, test_event = false;
        for (const auto& e : webhook_events()) {
            audit = audit || (e["stream"] == "audit" && e["data"]["action"] == "siem.test");
            warning = warning || (e["stream"] == "logs" && (e["severity"] == "warning" || e["severity"] == "err") &&
                                  !e["data"]["target"].get<std::string>().starts_with("kelm_loom::siem"));
            test_event = test_event || (e["stream"] == "alerts" && e["data"] == json{{"kind", "test"}});
        }
        return audit && warning && test_event;
    };
    EXPECT_TRUE(kelm::core::test_support::wait_until(arrived, 60s)) << json(webhook_events()).dump(1);
    for (const auto& e : webhook_events()) EXPECT_EQ(e["host"], "edge-test");

    // The sink's counters on /metrics: what it delivered so far. A batch is
    // counted once its answer is read, which can come after the stand-in
    // has the events: the count is waited for.
    const std::string sent = R"(kelm_loom_siem_events_total{sink="webhook-2",kind="webhook",result="sent"} )";
    std::string metrics;
    const auto counted = [&] {
        metrics = siem_reply_body(get("/metrics", bearer()));
        const auto at = metrics.find(sent);
        return at != std::string::npos && std::stoull(metrics.substr(at + sent.size())) > 0;
    };
    EXPECT_TRUE(kelm::core::test_support::wait_until(counted, 60s)) << metrics;
    EXPECT_NE(metrics.find(R"(kelm_loom_siem_retries_total{sink="syslog-1",kind="syslog"} )"), std::string::npos);
    stop();
}

TEST_F(SiemExportProcess, ABadWebhookHeaderKeepsEverySinkOff) {
    start({write_config(siem_section("\n        headers: {X-Token: \"a\\nb\"}")).string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening", 60s)) << read_file(dir / "stdout");
    EXPECT_NE(read_file(dir / "stdout").find("SIEM export not started: header 'X-Token': failed to parse header value"),
              std::string::npos)
        << read_file(dir / "stdout");
    EXPECT_EQ(json::parse(siem_reply_body(get("/api/siem/status", bearer()))), (json{{"enabled", false}, {"sinks", json::array()}}));
    stop();
}

TEST_F(SiemExportProcess, StatusAndTestWhileOff) {
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening", 60s)) << read_file(dir / "stdout");
    EXPECT_EQ(json::parse(siem_reply_body(get("/api/siem/status", bearer()))), (json{{"enabled", false}, {"sinks", json::array()}}));
    EXPECT_EQ(json::parse(siem_reply_body(request("POST", "/api/siem/test", bearer(), ""))),
              (json{{"ok", false},
                    {"results", {{{"error", "SIEM export is not enabled (insight.siem)"}, {"ok", false}, {"sink", "config"}}}}}));
    EXPECT_EQ(read_file(dir / "stdout").find("SIEM export"), std::string::npos);
    stop();
}

}  // namespace
