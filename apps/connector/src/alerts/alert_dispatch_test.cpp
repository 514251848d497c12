/*
 * Tests the alert roads within one process: the SIEM event's fields, the start-up line, the way of
 * a raised alert to the alert log and the SIEM queue, and the limit on pending deliveries. The
 * insight store and the SIEM exporter are installed once and shared by the tests, which therefore
 * compare row counts before and after and empty the queue first. RaiseRoad runs the alert tasks on
 * the test thread through io.run(). HeldWebhook runs them on a thread of its own, because its
 * webhook answers nothing until let_go() is called.
 */
#include "alerts/alert_dispatch.hpp"

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts_test_support.hpp"
#include "core/blocking_pool.hpp"
#include "core/log_capture_test_support.hpp"
#include "core/peer_script_test_support.hpp"
#include "flow/sinks/queue_capacity.hpp"
#include "insight/store/insight_store_test_support.hpp"
#include "insight/store/installed_store.hpp"
#include "secrets/secret_registry.hpp"
#include "siem/siem_export.hpp"
#include "test_support/scripted_http_server.hpp"

namespace kelm::alerts {
namespace {

namespace asio = boost::asio;
using test_support::TestRegistry;

TEST(AlertSiemEvent, FieldsOfAFreshAlert) {
    const auto event = siem_alert_event(core::Alert::make("warning", "queue_high", "Queue high", "at 90%"));
    EXPECT_EQ(event.stream, siem::SiemStream::alerts);
    EXPECT_EQ(event.severity, 4);
    EXPECT_EQ(event.message, "at 90%");
    const nlohmann::json expected = {{"alert_severity", "warning"}, {"details", nlohmann::json::object()},
                                     {"kind", "queue_high"},         {"sink", nullptr},
                                     {"title", "Queue high"},        {"value", 0.0}};
    EXPECT_EQ(event.data, expected);
    // The text is compared as well because JSON equality treats 0 and 0.0 as the same number,
    // while their dumps differ.
    EXPECT_EQ(event.data.dump(), expected.dump());  // keys in byte order
}

TEST(AlertSiemEvent, SeverityValueAndDetails) {
    // Each row gives a severity and a value, then what the event should hold for them. Neither
    // input affects the other's result, so one row can test both.
    const struct {
        std::string severity;
        double value;
        int siem_severity;
        nlohmann::json value_out;
    } cases[] = {
        {"critical", 3.5, 2, 3.5},
        {"Critical", 1.0, 4, 1.0},  // only the exact word is critical
        {"warning", std::nan(""), 4, nullptr},
        {"warning", std::numeric_limits<double>::infinity(), 4, nullptr},
    };
    for (const auto& c : cases) {
        auto alert = core::Alert::make(c.severity, "k", "t", "m");
        // Set afterwards, since a freshly made alert has the value 0.0.
        alert.value = c.value;
        const auto event = siem_alert_event(alert);
        EXPECT_EQ(event.severity, c.siem_severity) << c.severity;
        EXPECT_EQ(event.data["value"], c.value_out) << c.value;
    }
    auto alert = core::Alert::make("warning", "k", "t", "m");
    // Three entries become two keys: the second "node" overwrites the first, so "b" is left.
    alert.details = {{"node", "a"}, {"node", "b"}, {"count", "1"}};
    alert.sink = "push";
    alert.error = "refused";
    const auto event = siem_alert_event(alert);
    EXPECT_EQ(event.data["details"], (nlohmann::json{{"count", "1"}, {"node", "b"}}));
    EXPECT_EQ(event.data["sink"], "push");
    EXPECT_EQ(event.data["error"], "refused");
}

TEST(AlertSiemEvent, ARegisteredSecretIsMaskedInTitleMessageAndError) {
    // The register belongs to the whole process, so the secret has to be taken out again before
    // the test ends.
    secrets::register_secret_value("s3cr3t-fl0w-name");
    auto alert = core::Alert::make("critical", "pipeline_failure", "Pipeline failure: s3cr3t-fl0w-name / n1",
                                   "bad s3cr3t-fl0w-name");
    alert.error = "bad s3cr3t-fl0w-name";
    // Built while the secret is still registered, since masking happens as the event is made. The
    // message lies outside the data, so both are joined for one search.
    const auto text = siem_alert_event(alert).data.dump() + siem_alert_event(alert).message;
    secrets::unregister_secret_value("s3cr3t-fl0w-name");
    EXPECT_EQ(text.find("s3cr3t-fl0w-name"), std::string::npos) << text;
    // Shows that only the secret was replaced; a title dropped as a whole would pass the check
    // above.
    EXPECT_NE(text.find("Pipeline failure: "), std::string::npos) << text;
}

TEST(SendAlert, WithoutAnAlerterNothingIsSentOrLogged) {
    TestRegistry reg(false);
    // No runtime is set on the registry: the missing Alerter is noticed before the runtime is
    // looked at.
    asio::io_context io;
    core::test_support::LogCapture log("kelm_loom::alerts");
    // Optional, so that a handler that never ran can be told from one that received an empty list.
    std::optional<std::vector<insight::ChannelResult>> results;
    asio::co_spawn(io, send_alert(*reg, {core::Alert::make("warning", "k", "t", "m")}),
                   [&](std::exception_ptr, std::vector<insight::ChannelResult> r) { results = std::move(r); });
    io.run();
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(StartAlerts, AnnouncesOnlyConfiguredChannels) {
    Alerter none;
    none.on_failure = false;
    Alerter hook;
    // No alert is sent in this test; it only matters that the address is set.
    hook.webhook_url = "http://127.0.0.1:9/hook";
    Alerter two = hook;
    two.teams = telemetry::TeamsAlertConfig{"http://127.0.0.1:9/teams"};
    two.on_failure = false;
    two.window_secs = 10;
    // Each Alerter with the log lines expected for it. The one without channels is silent, and the
    // one that sets no window shows the default of 300 seconds.
    const std::pair<Alerter, std::vector<std::string>> cases[] = {
        {none, {}},
        {hook, {"info: alerts: channels [webhook], pipeline failures on (window 300s)"}},
        {two, {"info: alerts: channels [webhook, teams], pipeline failures off (window 10s)"}},
    };
    asio::io_context io;
    for (const auto& [config, lines] : cases) {
        SCOPED_TRACE(lines.empty() ? "no channel" : lines.front());
        // A new registry for each case, because one that already has an Alerter would refuse the
        // next and log nothing.
        TestRegistry reg;
        core::test_support::LogCapture log("kelm_loom::alerts");
        start_alerts(config, AlertRuntime{io.get_executor(), io.get_executor(), {}, {}}, *reg);
        // Removes the sink before the registry it refers to goes at the end of this pass.
        stop_alerts();
        EXPECT_EQ(log.lines(), lines);
        // Installed even in the case without a channel, where no line was logged.
        EXPECT_NE(reg->installed_alerter(), nullptr);
    }
}

// One insight store for the whole program: the alert log writes into the
// process's installed store. The folder goes at exit; an open database file
// in it is only unlinked, so the installed store never sees it vanish.
insight::InsightStore& alert_log_store() {
    // Declared before the store, so at exit it is destroyed after the store's pointer.
    static const insight::testing::StoreDir dir;
    // Initialised by the first call, so the store is opened and installed once however many tests
    // ask for it.
    static const auto store = [] {
        auto opened = dir.open();
        insight::install_insight_store(opened);
        return opened;
    }();
    return *store;
}

// All rows, oldest first, so that back() is the row written last. The store returns them newest
// first, and the widest time range and limit leave none out.
std::vector<insight::AlertLogEntry> alert_log() {
    auto newest_first =
        alert_log_store()
            .latest_alerts_between(0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max())
            .value();
    return {newest_first.rbegin(), newest_first.rend()};
}

// The SIEM stand-in: one sink taking the alerts stream, read back here.
std::shared_ptr<siem::SiemQueue> siem_alert_queue() {
    // Built by the first call and kept, because the exporter is installed for the process; later
    // calls return the same queue.
    static const auto queue = [] {
        auto q = std::make_shared<siem::SiemQueue>(64);
        auto exporter = std::make_unique<siem::SiemExporter>();
        siem::SiemSinkHandle handle;
        handle.label = "stand-in";
        handle.kind = "http";
        handle.queue = q;
        handle.stats = std::make_shared<siem::SiemSinkStats>();
        // Only the flag for the alerts stream is set, so events of other streams don't upset the
        // counts.
        handle.streams = {false, true, false};
        exporter->handles.push_back(std::move(handle));
        EXPECT_TRUE(siem::install_siem_exporter(exporter));
        return q;
    }();
    return queue;
}

// Takes what is there and does not wait for more, so the alert tasks must have ended before the
// call.
std::vector<siem::SiemEventPtr> drain(siem::SiemQueue& queue) {
    std::vector<siem::SiemEventPtr> out;
    while (auto e = queue.try_pop()) out.push_back(std::move(*e));
    return out;
}

// The road of a raised alert with no Alerter installed: the default one applies, and the SIEM
// queue and the alert log are the only destinations. Log rows are written on `pool`, while the
// tasks themselves advance only inside io.run().
struct RaiseRoad : ::testing::Test {
    TestRegistry reg{false};
    asio::io_context io;
    asio::thread_pool pool{2};
    void SetUp() override {
        // Called for its effect: the store has to be installed before the first alert writes to
        // it.
        alert_log_store();
        // Events left by an earlier test would be counted in this one.
        drain(*siem_alert_queue());
        *reg.siem_on = true;
        reg->set_runtime({io.get_executor(), pool.get_executor(), {}});
        core::install_alert_sink(std::make_shared<RegistryAlertSink>(*reg));
    }
    // The sink refers to `reg` and has to be gone before the fixture is destroyed.
    void TearDown() override {
        core::install_alert_sink(nullptr);
        pool.join();
    }
};

TEST_F(RaiseRoad, AQueueCapacityAlertReachesTheAlertLogAndSiem) {
    const auto before = alert_log().size();
    sinks::emit_queue_alert({"queue_full", "critical", "Queue full", "push queue at 100%", "push", 100.0});
    io.run();  // until the alert task has finished
    const auto rows = alert_log();
    // Counted against the rows from before, since other tests write to the same store.
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().kind, "queue_full");
    EXPECT_EQ(rows.back().title, "Queue full");
    const auto events = drain(*siem_alert_queue());
    ASSERT_EQ(events.size(), 1u);
    // "critical" becomes 2 on the SIEM side.
    EXPECT_EQ(events[0]->severity, 2);
    EXPECT_EQ(events[0]->data["sink"], "push");
}

TEST_F(RaiseRoad, ADirectSendWritesNoAlertLogRowAndNoSiemEvent) {
    const auto before = alert_log().size();
    // The SIEM stream and the store are both switched on here, so it is the direct road itself
    // that leaves them out.
    core::send_alert_detached(core::Alert::make("warning", "reconcile", "Reconcile: 3 exceptions", "summary"));
    io.run();
    EXPECT_EQ(alert_log().size(), before);
    EXPECT_TRUE(drain(*siem_alert_queue()).empty());
}

TEST_F(RaiseRoad, WithoutAnyDestinationARaisedAlertIsDropped) {
    *reg.siem_on = false;
    *reg.store_open = false;
    // With both switches off and no Alerter installed, alerts_handle returns null and the sink
    // drops the alert before any task starts.
    const auto before = alert_log().size();
    core::emit_alert(core::Alert::make("warning", "queue_high", "Queue high", "at 90%"));
    // Nothing was queued, so this returns at once.
    io.run();
    EXPECT_EQ(alert_log().size(), before);
}

TEST_F(RaiseRoad, APipelineFailureReachesTheAlertLogWithTheDefaultAlerter) {
    const auto before = alert_log().size();
    // Relies on the default Alerter having failure alerts switched on.
    reg->failures().report({.stage = "fail", .flow = "p", .node_id = "boom", .node_kind = "transform",
                            .source = "inject", .machine_id = {}, .message = "kaput", .invocation_id = 7});
    io.run();
    const auto rows = alert_log();
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().title, "Pipeline failure: boom");
    EXPECT_EQ(rows.back().severity, "critical");
}

// A raised alert's road to a webhook that holds every request until the
// test lets go: the registry with its runtime, its pools and the sink.
class HeldWebhook : public ::testing::Test {
protected:
    // Brings the road up in the order it is used: Alerter, runtime and pools first, and the sink
    // last, so that no alert can arrive before they are ready. `peer_threads` sets how many
    // deliveries could run at once if nothing else limited them.
    void start(std::size_t peer_threads) {
        ASSERT_TRUE(webhook_.bound());
        *reg_.store_open = false;
        telemetry::AlertConfig config;
        config.webhook_url = fmt::format("http://127.0.0.1:{}/hook", webhook_.port());
        ASSERT_TRUE(reg_->install_alerter(config));
        // On a thread of its own, since the test thread has to wait while deliveries are in
        // progress.
        runner_ = std::thread([this] { runtime_.run(); });
        peers = std::make_shared<core::BlockingPool>(peer_threads);
        // The registry's runtime holds the pool for calls to peers only weakly; the fixture's
        // pointer is what keeps it alive between deliveries.
        reg_->set_runtime({runtime_.get_executor(), blocking.get_executor(), {}, peers});
        core::install_alert_sink(std::make_shared<RegistryAlertSink>(*reg_));
    }
    // May be called repeatedly: the exchange lets only the first call through, because setting a
    // promise twice throws.
    void let_go() {
        if (!let_go_.exchange(true)) release_.set_value();
    }
    // Answered, the deliveries end and the pools with them.
    void finish() {
        // Must come first: the pools end only when their deliveries do, and those wait for the
        // webhook's answer. All of finish() can run twice, as it does when a test calls it and
        // TearDown follows.
        let_go();
        peers.reset();
        // Given up after the pool, so that the runtime is still running to resume the deliveries
        // as they end.
        work_.reset();
        if (runner_.joinable()) runner_.join();
        blocking.join();
        core::install_alert_sink(nullptr);
    }
    void TearDown() override { finish(); }

    // Fulfilled when the first request arrives at the webhook.
    std::promise<void> reached;
    core::test_support::LogCapture log{"kelm_loom::alerts"};
    // A single thread, so that even one delivery placed here by mistake would keep every other job
    // waiting.
    asio::thread_pool blocking{1};
    std::shared_ptr<core::BlockingPool> peers;

private:
    std::promise<void> release_;
    // Shared, because several requests can wait on it at once. It has to stand after release_,
    // from which it is initialised.
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> let_go_{false};
    std::atomic<bool> first_{true};
    // Declared after the members its handler uses, so it is destroyed before them.
    kelm::test_support::ScriptedHttpServer webhook_{[this](const std::string&) {
        // Only the first request may fulfil the promise; later ones go straight to waiting.
        if (first_.exchange(false)) reached.set_value();
        released_.wait();
        return kelm::test_support::ScriptedReply{};
    }};
    TestRegistry reg_{false};
    asio::io_context runtime_;
    // Keeps run() going while no alert is in progress.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(runtime_);
    std::thread runner_;
};

// A raised alert's channels are called on the pool for calls to peers: the
// pool its alert-log row and every other SQLite write share stays free
// while a webhook takes its time to answer.
TEST_F(HeldWebhook, AWebhookSlowToAnswerLeavesTheBlockingPoolFree) {
    using namespace std::chrono_literals;
    start(2);
    core::emit_alert(core::Alert::make("critical", "queue_full", "Queue full", "dropping"));

    // While the webhook holds the delivery's request, a job of the blocking
    // pool runs before the delivery has ended (a failed one logs its line).
    EXPECT_EQ(reached.get_future().wait_for(30s), std::future_status::ready) << "the webhook was never called";
    std::promise<bool> marker;
    auto marked = marker.get_future();
    // Reads the log when the job runs, not when it is posted. Had the delivery taken the pool's
    // one thread, the job would run late, after a failure line, or not in time at all.
    asio::post(blocking, [&marker, this] { marker.set_value(log.lines().empty()); });
    const bool ran = marked.wait_for(30s) == std::future_status::ready;
    // Let go before the results are judged, so that the delivery can end whether or not the job
    // ran.
    let_go();
    EXPECT_TRUE(ran) << "the blocking pool stayed held by the delivery";
    if (ran) EXPECT_TRUE(marked.get()) << "the marker ran only once the delivery had given up";

    // Answered, the delivery ends without a failure and lets go of the pool.
    finish();
    // Final only because finish() has waited for the delivery to end.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// A flood of raised alerts at a channel that does not answer: each delivery
// holds a thread of the pool for calls to peers until the channel gives up,
// so only a few wait at a time and the rest are left unsent, which keeps
// the pool free for sign-ins and every other call.
TEST_F(HeldWebhook, AFloodAtAChannelThatDoesNotAnswerHoldsOnlyAFewPoolThreads) {
    using namespace std::chrono_literals;
    // Ten threads against a limit of 8 deliveries: at least two stay free, while the 20 alerts
    // below would fill all ten if nothing held them back.
    start(10);
    for (int i = 0; i < 20; ++i)
        core::emit_alert(core::Alert::make("critical", "record_loss", fmt::format("lost {}", i), "records lost"));

    EXPECT_TRUE(core::test_support::wait_until(
        [&] {
            // The warning comes with the process's first refused delivery and then with every
            // hundredth, so this wait relies on no earlier test having had one refused. The text
            // after the bracket is a running count and is left out of the match.
            return std::ranges::any_of(log.lines(), [](const std::string& line) {
                return line.starts_with("warning: alert not sent: 8 deliveries are still waiting for their channels (");
            });
        },
        30s));
    std::promise<void> marker;
    auto marked = marker.get_future();
    // Finds a free thread while the webhook still holds its requests, since let_go() comes only
    // after the wait.
    peers->post([&marker] { marker.set_value(); });
    const bool ran = marked.wait_for(30s) == std::future_status::ready;
    let_go();
    EXPECT_TRUE(ran) << "the pool for calls to peers stayed held by the deliveries";
}

}  // namespace
}  // namespace kelm::alerts
