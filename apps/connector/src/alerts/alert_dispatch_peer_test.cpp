// The alert roads against the HTTP peer's webhook stand-in: producers never
// wait for a channel, a failed channel is logged, and `send_alert` hands
// the channels' results back.
#include "alerts/alert_dispatch.hpp"

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "alerts/alerts_test_support.hpp"
#include "alerts/channel_check.hpp"
#include "core/log_capture_test_support.hpp"
#include "insight/insight_test_support.hpp"

namespace kelm::alerts {
namespace {

namespace asio = boost::asio;
using insight::testing_support::fixed_alert;
using insight::testing_support::HttpPeer;
using test_support::TestRegistry;

// The coroutines run on `runtime`, which stands still until a test runs it. No pool for calls to
// peers is set, so the channels are called on `blocking`.
struct AlertPeer : ::testing::Test {
    TestRegistry reg{false};
    asio::io_context runtime;
    asio::thread_pool blocking{2};
    void SetUp() override {
        auto& http = HttpPeer::shared();
        if (http.skipped()) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
        // The peer is shared between tests, and the request counts below rely on starting from
        // none.
        http.reset();
        *reg.store_open = false;
    }
    // Can be called once per test, because the registry refuses a second Alerter. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void install(telemetry::AlertConfig config, insight::AlertHosts hosts = {}) {
        ASSERT_TRUE(reg->install_alerter(std::move(config)));
        reg->set_runtime({runtime.get_executor(), blocking.get_executor(), std::move(hosts)});
        core::install_alert_sink(std::make_shared<RegistryAlertSink>(*reg));
    }
    // Runs after a skipped SetUp too, when no sink was installed. The sink refers to `reg`, so it
    // must go before the fixture does.
    void TearDown() override {
        core::install_alert_sink(nullptr);
        // Waits for jobs still on the pool, which refer to the registry.
        blocking.join();
    }
    static telemetry::AlertConfig webhook() {
        telemetry::AlertConfig config;
        config.webhook_url = HttpPeer::shared().url() + "/webhook";
        return config;
    }
};

TEST_F(AlertPeer, SendAlertReturnsEachChannelsResultAndLogsTheFailures) {
    auto config = webhook();
    config.teams = telemetry::TeamsAlertConfig{};
    config.teams->webhook_url = HttpPeer::shared().url() + "/teams";
    install(config);
    HttpPeer::shared().control({{"route", "teams"}, {"status", 500}});
    core::test_support::LogCapture log("kelm_loom::alerts");
    std::vector<insight::ChannelResult> results;
    asio::co_spawn(runtime, send_alert(*reg, {fixed_alert("warning", "Digest", "3 cases")}),
                   [&](std::exception_ptr, std::vector<insight::ChannelResult> r) { results = std::move(r); });
    // The checks below rely on the handler having stored the results by the time this returns.
    runtime.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].channel, "webhook");
    EXPECT_TRUE(results[0].ok) << results[0].detail;
    EXPECT_EQ(results[1].channel, "teams");
    EXPECT_FALSE(results[1].ok);
    const auto lines = log.lines();
    // One line for two channels: a delivery that succeeds logs nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning: alert delivery failed on teams: HTTP 500")) << lines[0];
}

// A detached send gives no results back, so the request recorded by the peer is the evidence.
TEST_F(AlertPeer, TheReconcileDoorReachesTheWebhook) {
    install(webhook());
    core::send_alert_detached(fixed_alert("warning", "Reconcile: 3 exceptions", "summary"));
    runtime.run();  // until the delivery is done
    const auto requests = HttpPeer::shared().requests();
    ASSERT_EQ(requests.size(), 1u);
    // The peer hands the request body over as a string, which has to be parsed by itself.
    const auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["alerts"][0]["title"], "Reconcile: 3 exceptions");
}

TEST_F(AlertPeer, EmitReturnsWhileAChannelHangsAndTheFailureIsLogged) {
    auto& http = HttpPeer::shared();
    http.control({{"route", "webhook"}, {"hang", true}});
    // Keeps run() from returning on the other thread before the alert has given it any work.
    auto work = asio::make_work_guard(runtime);
    // On a thread of its own, so that the test thread can look at the log while the delivery is
    // under way.
    std::thread runner([&] { runtime.run(); });
    core::test_support::LogCapture log("kelm_loom::alerts");
    install(webhook());
    core::emit_alert(fixed_alert("critical", "Queue full", "dropping"));
    // Back here while the webhook holds the request unanswered.
    EXPECT_TRUE(core::test_support::wait_until([&] { return http.requests().size() == 1; }, std::chrono::seconds(30)));
    // A request that is still waiting is not yet a failure.
    EXPECT_TRUE(log.lines().empty());

    // Let go of the request: it is answered 503.
    http.reset();
    const std::string expected = "warning: alert delivery failed on webhook: HTTP 503 Service Unavailable reset";
    EXPECT_TRUE(core::test_support::wait_until([&] { return !log.lines().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
    // The guard goes first: while it is held run() does not return, and join() would wait for
    // ever.
    work.reset();
    runner.join();
}

TEST_F(AlertPeer, AFailedTelegramDeliveryLogsNoBotToken) {
    telemetry::AlertConfig config;
    // Telegram's API takes the token as part of the request path, so an error text that quotes the
    // URL would carry it into the log.
    config.telegram = telemetry::TelegramAlertConfig{"9001:T0ken-n0t-f0r-logs", "42"};
    insight::AlertHosts hosts;
    // Names under .invalid never resolve, so the delivery fails without any reply and needs no
    // network.
    hosts.telegram_api = "http://kelm-no-such-host.invalid";
    core::test_support::LogCapture log("kelm_loom::alerts");
    install(config, hosts);
    core::emit_alert(fixed_alert("critical", "Queue full", "dropping"));
    runtime.run();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning: alert delivery failed on telegram: ")) << lines[0];
    // Looks for a piece of the token, so a token printed only in part is found as well, if that
    // piece is in it.
    EXPECT_EQ(lines[0].find("T0ken"), std::string::npos) << lines[0];
}

TEST_F(AlertPeer, TheTestAlertAnswersPerChannel) {
    // Two different refusals: this registry has no Alerter at all, while the next one has an
    // Alerter that names no channel.
    TestRegistry none(false);
    EXPECT_EQ(test_alert_reply(send_test_alert(*none)),
              (nlohmann::json{{"channels", {{{"channel", "config"},
                                             {"detail", "no alert config (set telemetry.alerts)"},
                                             {"ok", false}}}},
                              {"ok", false},
                              {"results", {"config: no alert config (set telemetry.alerts)"}}}));
    TestRegistry empty(false);
    ASSERT_TRUE(empty->install_alerter({}));
    // Braces around a single string make a JSON array of one element, which is the shape of
    // "results".
    EXPECT_EQ(test_alert_reply(send_test_alert(*empty))["results"],
              (nlohmann::json{"config: no channels configured"}));

    install(webhook());
    // The test never runs `runtime`, so the reply has to come without any coroutine being resumed
    // there.
    const auto reply = test_alert_reply(send_test_alert(*reg));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["results"], (nlohmann::json{"webhook: HTTP 200 OK"}));
    const auto requests = HttpPeer::shared().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto alert = nlohmann::json::parse(requests[0]["body"].get<std::string>())["alerts"][0];
    EXPECT_EQ(alert["title"], "Test alert from kelm-loom");
    EXPECT_EQ(alert["kind"], "test");
}

}  // namespace
}  // namespace kelm::alerts
