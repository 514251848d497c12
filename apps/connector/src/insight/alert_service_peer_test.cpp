// The alert service behind emit_alert, against the HTTP peer's webhook
// stand-in: the producer never waits for a channel, and a failed channel
// is logged.
#include "insight/alert_service.hpp"

#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log_capture_test_support.hpp"
#include "insight/insight_test_support.hpp"

namespace kelm::insight {
namespace {

using testing_support::fixed_alert;
using testing_support::HttpPeer;

// One alert is followed through three states: emitted while the webhook hangs, received but
// unanswered with nothing logged, and answered 503 with one log line.
TEST(AlertServicePeer, EmitReturnsWhileAChannelHangsAndTheFailureIsLogged) {
    auto& http = HttpPeer::shared();
    if (http.skipped()) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
    http.reset();
    http.control({{"route", "webhook"}, {"hang", true}});

    boost::asio::io_context runtime;
    // Without the guard run() could return at once for lack of work, before the alert's task is
    // spawned.
    auto work = boost::asio::make_work_guard(runtime);
    std::thread runner([&] { runtime.run(); });
    boost::asio::thread_pool blocking(2);
    core::test_support::LogCapture log("kelm_loom::alerts");

    telemetry::AlertConfig config;
    config.webhook_url = http.url() + "/webhook";
    core::install_alert_sink(
        std::make_shared<AlertDeliverySink>(config, runtime.get_executor(), blocking.get_executor()));
    core::emit_alert(fixed_alert("critical", "Queue full", "dropping"));
    // Back here while the webhook holds the request unanswered.
    EXPECT_TRUE(core::test_support::wait_until([&] { return http.requests().size() == 1; }, std::chrono::seconds(30)));
    // Checked only after the request has arrived, so an empty log means a delivery still waiting
    // rather than one not yet begun.
    EXPECT_TRUE(log.lines().empty());

    // Let go of the request: it is answered 503.
    http.reset();
    const std::string expected = "warning: alert delivery failed on webhook: HTTP 503 Service Unavailable reset";
    EXPECT_TRUE(core::test_support::wait_until([&] { return !log.lines().empty(); }, std::chrono::seconds(30)));
    // The whole list is compared, so a second line for the same alert would fail too.
    EXPECT_EQ(log.lines(), std::vector<std::string>{expected});

    // The sink holds executors of this test's runtime and pool, so it is uninstalled before they
    // go. Releasing the guard then lets run() return once the delivery task is finished, and
    // join() waits for that.
    core::install_alert_sink(nullptr);
    work.reset();
    runner.join();
    blocking.join();
}

// Names under .invalid are reserved and do not resolve, so the delivery fails without any Telegram
// server, and the logged failure text must not carry the token.
TEST(AlertServicePeer, AFailedTelegramDeliveryLogsNoBotToken) {
    boost::asio::io_context runtime;
    auto work = boost::asio::make_work_guard(runtime);
    std::thread runner([&] { runtime.run(); });
    boost::asio::thread_pool blocking(1);
    core::test_support::LogCapture log("kelm_loom::alerts");

    telemetry::AlertConfig config;
    config.telegram = telemetry::TelegramAlertConfig{"9001:T0ken-n0t-f0r-logs", "42"};
    AlertHosts hosts;
    hosts.telegram_api = "http://kelm-no-such-host.invalid";
    core::install_alert_sink(
        std::make_shared<AlertDeliverySink>(config, runtime.get_executor(), blocking.get_executor(), hosts));
    core::emit_alert(fixed_alert("critical", "Queue full", "dropping"));
    EXPECT_TRUE(core::test_support::wait_until([&] { return !log.lines().empty(); }, std::chrono::seconds(30)));
    core::install_alert_sink(nullptr);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning: alert delivery failed on telegram: ")) << lines[0];
    // A fragment is searched for, so a token printed only in part can be caught as well.
    EXPECT_EQ(lines[0].find("T0ken"), std::string::npos) << lines[0];

    work.reset();
    runner.join();
    blocking.join();
}

}  // namespace
}  // namespace kelm::insight
