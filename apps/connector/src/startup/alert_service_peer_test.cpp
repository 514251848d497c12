// The alert service and the health report as start-up fills them, seen
// through the running service and the HTTP peer's stand-ins: a failing
// node's alert reaches the configured webhook named as the loaded and the
// deployed flow name it (and only the alert log without `telemetry.alerts`),
// the test alert answers, the report route answers with the report, and
// the enabled reporter posts it.
#include <csignal>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/peer_script_test_support.hpp"
#include "db/db_test_support.hpp"
#include "insight/insight_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::insight::testing_support::HttpPeer;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// A record every 50 ms into a transform that always throws.
void write_failing_flow(const fs::path& data) {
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

class AlertServiceProcess : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // The peer is up before the service's port is chosen, so that it cannot
    // take that port.
    static void SetUpTestSuite() { HttpPeer::shared(); }
    void SetUp() override {
        ServiceProcessTest::SetUp();
        auto& http = HttpPeer::shared();
        if (http.skipped()) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
        http.reset();
    }
    std::vector<json> requests_to(const std::string& path) const {
        std::vector<json> out;
        for (auto& r : HttpPeer::shared().requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }
    void stop() {
        ::kill(pid, SIGINT);
        EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    }
};

TEST_F(AlertServiceProcess, AFailingNodeReachesTheWebhookNamedAsTheRunningFlowNamesIt) {
    write_failing_flow(dir / "data");
    start({write_config(fmt::format("telemetry:\n  alerts:\n    webhook_url: {}/webhook\n", HttpPeer::shared().url()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    EXPECT_NE(read_file(dir / "stdout").find("alerts: channels [webhook], pipeline failures on (window 300s)"),
              std::string::npos)
        << read_file(dir / "stdout");
    ASSERT_TRUE(kelm::core::test_support::wait_until([&] { return !requests_to("/webhook").empty(); }, 60s))
        << read_file(dir / "stdout");
    const auto body = json::parse(requests_to("/webhook").front()["body"].get<std::string>());
    EXPECT_EQ(body["service"], "kelm-loom");
    const auto& alert = body["alerts"][0];
    EXPECT_EQ(alert["kind"], "pipeline_failure");
    // A document loaded without tabs gets the default one.
    EXPECT_EQ(alert["title"], "Pipeline failure: Main / boom");
    // Delivered, not logged.
    EXPECT_EQ(read_file(dir / "stdout").find("alert pipeline_failure"), std::string::npos);

    // After a deploy the new tab's name and the node's label name it.
    const json flow = {
        {"flows", {{{"id", "pack"}, {"name", "Packing"}}}},
        {"nodes",
         {{{"id", "in"}, {"type", "source"}, {"match", "inject:*"}},
          {{"id", "boom2"}, {"type", "transform"}, {"label", "Weigh"}, {"on_error", "fail"},
           {"script", "function transform(r) { throw new Error('boom'); }"}},
          {{"id", "out"}, {"type", "sink"}, {"sink", "hub"}}}},
        {"edges", {{{"id", "a"}, {"from", "in"}, {"to", "boom2"}}, {{"id", "b"}, {"from", "boom2"}, {"to", "out"}}}}};
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    auto titled = [&] {
        for (auto& r : requests_to("/webhook"))
            if (json::parse(r["body"].get<std::string>())["alerts"][0]["title"] == "Pipeline failure: Packing / Weigh")
                return true;
        return false;
    };
    EXPECT_TRUE(kelm::core::test_support::wait_until(titled, 60s)) << read_file(dir / "stdout");
    stop();
}

TEST_F(AlertServiceProcess, WithoutAlertSettingsAFailureReachesTheAlertLogOnly) {
    write_failing_flow(dir / "data");
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    auto logged = [&] {
        kelm::db::testing::SideDb side((dir / "data" / "insight.db").string());
        return !side.column("SELECT title FROM alert_log WHERE kind='pipeline_failure'").empty();
    };
    EXPECT_TRUE(kelm::core::test_support::wait_until(logged, 60s)) << read_file(dir / "stdout");

    // The test alert names what is missing.
    const std::string answer = request("POST", "/api/obs/test", bearer(), "");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(json::parse(answer.substr(answer.find("\r\n\r\n") + 4)),
              (json{{"channels", {{{"channel", "config"},
                                   {"detail", "no alert config (set telemetry.alerts)"},
                                   {"ok", false}}}},
                    {"ok", false},
                    {"results", {"config: no alert config (set telemetry.alerts)"}}}));
    stop();
    EXPECT_EQ(read_file(dir / "stdout").find("alert pipeline_failure"), std::string::npos);
    EXPECT_TRUE(HttpPeer::shared().requests().empty());
}

TEST_F(AlertServiceProcess, APasswordOverAPlainConnectionIsKeptWithAWarning) {
    start({write_config("telemetry:\n  alerts:\n    email:\n      smtp_host: 127.0.0.1\n      security: none\n"
                        "      username: ops\n      password: smtp-pa55\n      from: plant@example.com\n"
                        "      to: [ops@example.com]\n")
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string out = read_file(dir / "stdout");
    EXPECT_NE(out.find("alerts.email: the SMTP password is sent without encryption (security: none)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("smtp-pa55"), std::string::npos) << out;
    stop();
}

TEST_F(AlertServiceProcess, TheReportRouteAndTheReporterServeTheReport) {
    const std::string endpoint = HttpPeer::shared().url() + "/health-report";
    start({write_config("", fmt::format("  health_report:\n    enabled: true\n    endpoint: {}\n"
                                        "    bearer_token: rep0rt-t0ken\n    interval_secs: 1\n",
                                        endpoint))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string out = read_file(dir / "stdout");
    EXPECT_NE(out.find("connector.health_report: the bearer token is sent without encryption (http endpoint)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(fmt::format("Health reporter active: {} every 1s", endpoint)), std::string::npos) << out;
    EXPECT_EQ(out.find("rep0rt-t0ken"), std::string::npos) << out;

    // Two reports, a second apart.
    ASSERT_TRUE(kelm::core::test_support::wait_until([&] { return requests_to("/health-report").size() >= 2; }, 60s));
    const auto posted = requests_to("/health-report");
    EXPECT_EQ(posted[0]["headers"]["authorization"], "Bearer rep0rt-t0ken");
    const auto report = json::parse(posted[0]["body"].get<std::string>());
    EXPECT_EQ(report["connector"], "example");
    EXPECT_EQ(report["version"], "2.2.0");

    const std::string answer = get("/api/health/report", bearer());
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    const auto served = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(served["connector"], "example");
    EXPECT_EQ(served["push_queue"].contains("enabled"), true);
    // The reporter's successes are in the served counters.
    EXPECT_GE(served["counters"]["health_reports_sent_total"], 1);
    stop();
}

}  // namespace
