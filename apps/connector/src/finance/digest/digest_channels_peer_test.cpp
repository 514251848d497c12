/*
 * Sends the digest through the real alert channels to a local HTTP peer, once accepted and once
 * refused, and checks the counts and the log line. It uses the default sender, so the alert
 * registry must be given its settings before the first send.
 */
#include "finance/digest/digest_channels.hpp"

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "finance/digest/case_digest.hpp"
#include "alerts/alerts_registry.hpp"
#include "insight/insight_test_support.hpp"

namespace kelm::finance {
namespace {

using insight::testing_support::HttpPeer;
namespace rs = ::kelm::pipeline::reconcile_store;

// The webhook stand-in as the only channel, installed the way start-up
// installs the alert settings (once per process).
TEST(DigestChannelsPeer, TheDigestReachesTheWebhookAndCountsARefusal) {
    auto& http = HttpPeer::shared();
    // A machine without the peers skips the test, while installed peers that fail to start make it
    // fail.
    if (http.skipped()) GTEST_SKIP() << "the test peers are not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
    http.reset();
    telemetry::AlertConfig config;
    config.webhook_url = http.url() + "/webhook";
    ASSERT_TRUE(alerts::alerts_registry().install_alerter(config));

    auto store = rs::ReconcileStore::in_memory().value();
    {
        auto held = store->lock().value();
        ASSERT_TRUE(
            held.db().exec("INSERT INTO recon_cases (name, day, kind, key, created_ms, updated_ms) VALUES "
                           "('bank', '2026-01-04', 'missing_left', 'K', 0, 0)"));
    }
    // The case was created at 0 and the clock stands one day later, so its age is exactly one day.
    rs::CaseStore cases(*store, [] { return std::int64_t{86'400'000}; });
    auto sent = send_case_digest(cases);
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((**sent)["channels"], 1);
    EXPECT_EQ((**sent)["delivered"], 1);
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_NE(requests[0].dump().find("case_digest"), std::string::npos) << requests[0];

    // From here the peer answers 500. The channel still counts as tried but not as delivered, and
    // the send itself still succeeds.
    http.control({{"route", "webhook"}, {"status", 500}, {"body", "down"}});
    core::test_support::LogCapture log("kelm_loom::alerts");
    auto refused = send_case_digest(cases);
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ((**refused)["channels"], 1);
    EXPECT_EQ((**refused)["delivered"], 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: alert delivery failed on webhook: HTTP 500 Internal "
                                                    "Server Error down"});
}

}  // namespace
}  // namespace kelm::finance
