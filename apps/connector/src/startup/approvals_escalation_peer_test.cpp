// The approvals worker as start-up starts it, seen through the HTTP peer: a
// parked record waiting past its escalation time raises one
// `approval_escalation` alert on the configured webhook.
#include <csignal>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/peer_script_test_support.hpp"
#include "insight/insight_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::insight::testing_support::HttpPeer;
using kelm::startup::test_support::read_file;
using nlohmann::json;

class ApprovalEscalationProcess : public kelm::startup::test_support::ServiceProcessTest {
protected:
    static void SetUpTestSuite() { HttpPeer::shared(); }
    void SetUp() override {
        ServiceProcessTest::SetUp();
        auto& http = HttpPeer::shared();
        if (http.skipped()) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
        http.reset();
    }
    std::vector<json> alerts_of(const std::string& kind) const {
        std::vector<json> out;
        for (auto& r : HttpPeer::shared().requests()) {
            if (r["path"] != "/webhook") continue;
            const auto body = json::parse(r["body"].get<std::string>(), nullptr, false);
            if (!body.is_object()) continue;
            for (const auto& a : body.value("alerts", json::array()))
                if (a.value("kind", "") == kind) out.push_back(a);
        }
        return out;
    }
};

TEST_F(ApprovalEscalationProcess, AWaitingApprovalEscalatesOnceToTheWebhook) {
    start({write_config(fmt::format("telemetry:\n  alerts:\n    webhook_url: {}/webhook\nfinance:\n  approvals:\n    "
                                    "sweep_secs: 1\n",
                                    HttpPeer::shared().url()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string flow = R"({"flow":{"nodes":[{"id":"src","type":"source","match":"orders:web"},
        {"id":"pay","type":"approve","title":"Pay ${order}","role":"admin","users":["fin.lead"],
         "amount":"total","escalate_after":"1s"}],
      "edges":[{"id":"e1","from":"src","to":"pay"}]}})";
    const std::string deployed = request("PUT", "/api/flow", bearer(), flow);
    ASSERT_NE(deployed.find("HTTP/1.1 200"), std::string::npos) << deployed;
    const std::string ingested = request("POST", "/api/ingest/orders/web", bearer(), R"({"order":"A-7","total":99})");
    ASSERT_NE(ingested.find("HTTP/1.1 200"), std::string::npos) << ingested;

    ASSERT_TRUE(kelm::core::test_support::wait_until([&] { return !alerts_of("approval_escalation").empty(); }, 60s))
        << read_file(dir / "stdout");
    const auto alert = alerts_of("approval_escalation").front();
    EXPECT_EQ(alert["title"], "Approval #1 still waiting: Pay A-7");
    EXPECT_EQ(alert["details"]["approval"], "#1");
    EXPECT_EQ(alert["details"]["node"], "pay");
    EXPECT_EQ(alert["details"]["approvers"], "role admin or above, or fin.lead");
    EXPECT_EQ(alert["details"]["amount"], "99.00");
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    EXPECT_EQ(alerts_of("approval_escalation").size(), 1u);
}

}  // namespace
