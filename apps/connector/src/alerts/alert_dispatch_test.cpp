#include "alerts/alert_dispatch.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "alerts/alerts_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "flow/sinks/queue_capacity.hpp"
#include "insight/store/insight_store_test_support.hpp"
#include "insight/store/installed_store.hpp"
#include "secrets/secret_registry.hpp"
#include "siem/siem_export.hpp"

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
    EXPECT_EQ(event.data.dump(), expected.dump());  // keys in byte order
}

TEST(AlertSiemEvent, SeverityValueAndDetails) {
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
        alert.value = c.value;
        const auto event = siem_alert_event(alert);
        EXPECT_EQ(event.severity, c.siem_severity) << c.severity;
        EXPECT_EQ(event.data["value"], c.value_out) << c.value;
    }
    auto alert = core::Alert::make("warning", "k", "t", "m");
    alert.details = {{"node", "a"}, {"node", "b"}, {"count", "1"}};
    alert.sink = "push";
    alert.error = "refused";
    const auto event = siem_alert_event(alert);
    EXPECT_EQ(event.data["details"], (nlohmann::json{{"count", "1"}, {"node", "b"}}));
    EXPECT_EQ(event.data["sink"], "push");
    EXPECT_EQ(event.data["error"], "refused");
}

TEST(AlertSiemEvent, ARegisteredSecretIsMaskedInTitleMessageAndError) {
    secrets::register_secret_value("s3cr3t-fl0w-name");
    auto alert = core::Alert::make("critical", "pipeline_failure", "Pipeline failure: s3cr3t-fl0w-name / n1",
                                   "bad s3cr3t-fl0w-name");
    alert.error = "bad s3cr3t-fl0w-name";
    const auto text = siem_alert_event(alert).data.dump() + siem_alert_event(alert).message;
    secrets::unregister_secret_value("s3cr3t-fl0w-name");
    EXPECT_EQ(text.find("s3cr3t-fl0w-name"), std::string::npos) << text;
    EXPECT_NE(text.find("Pipeline failure: "), std::string::npos) << text;
}

TEST(SendAlert, WithoutAnAlerterNothingIsSentOrLogged) {
    TestRegistry reg(false);
    asio::io_context io;
    core::test_support::LogCapture log("kelm_loom::alerts");
    std::optional<std::vector<insight::ChannelResult>> results;
    asio::co_spawn(io, send_alert(*reg, {core::Alert::make("warning", "k", "t", "m")}),
                   [&](std::exception_ptr, std::vector<insight::ChannelResult> r) { results = std::move(r); });
    io.run();
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
    EXPECT_TRUE(log.lines().empty());
}

// One insight store for the whole program: the alert log writes into the
// process's installed store.
insight::InsightStore& alert_log_store() {
    static auto* dir = new insight::testing::StoreDir();
    static const auto store = [] {
        auto opened = dir->open();
        insight::install_insight_store(opened);
        return opened;
    }();
    return *store;
}

std::vector<insight::AlertLogEntry> alert_log() {
    return alert_log_store().alerts_between(0, std::numeric_limits<std::int64_t>::max()).value();
}

// The SIEM stand-in: one sink taking the alerts stream, read back here.
std::shared_ptr<siem::SiemQueue> siem_alert_queue() {
    static const auto queue = [] {
        auto q = std::make_shared<siem::SiemQueue>(64);
        auto exporter = std::make_unique<siem::SiemExporter>();
        siem::SiemSinkHandle handle;
        handle.label = "stand-in";
        handle.kind = "http";
        handle.queue = q;
        handle.stats = std::make_shared<siem::SiemSinkStats>();
        handle.streams = {false, true, false};
        exporter->handles.push_back(std::move(handle));
        EXPECT_TRUE(siem::install_siem_exporter(exporter));
        return q;
    }();
    return queue;
}

std::vector<siem::SiemEventPtr> drain(siem::SiemQueue& queue) {
    std::vector<siem::SiemEventPtr> out;
    while (auto e = queue.try_pop()) out.push_back(std::move(*e));
    return out;
}

struct RaiseRoad : ::testing::Test {
    TestRegistry reg{false};
    asio::io_context io;
    asio::thread_pool pool{2};
    void SetUp() override {
        alert_log_store();
        drain(*siem_alert_queue());
        *reg.siem_on = true;
        reg->set_runtime({io.get_executor(), pool.get_executor(), {}});
        core::install_alert_sink(std::make_shared<RegistryAlertSink>(*reg));
    }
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
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().kind, "queue_full");
    EXPECT_EQ(rows.back().title, "Queue full");
    const auto events = drain(*siem_alert_queue());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->severity, 2);
    EXPECT_EQ(events[0]->data["sink"], "push");
}

TEST_F(RaiseRoad, ADirectSendWritesNoAlertLogRowAndNoSiemEvent) {
    const auto before = alert_log().size();
    core::send_alert_detached(core::Alert::make("warning", "reconcile", "Reconcile: 3 exceptions", "summary"));
    io.run();
    EXPECT_EQ(alert_log().size(), before);
    EXPECT_TRUE(drain(*siem_alert_queue()).empty());
}

TEST_F(RaiseRoad, WithoutAnyDestinationARaisedAlertIsDropped) {
    *reg.siem_on = false;
    *reg.store_open = false;
    const auto before = alert_log().size();
    core::emit_alert(core::Alert::make("warning", "queue_high", "Queue high", "at 90%"));
    io.run();
    EXPECT_EQ(alert_log().size(), before);
}

TEST_F(RaiseRoad, APipelineFailureReachesTheAlertLogWithTheDefaultAlerter) {
    const auto before = alert_log().size();
    reg->failures().report({.stage = "fail", .flow = "p", .node_id = "boom", .node_kind = "transform",
                            .source = "inject", .machine_id = {}, .message = "kaput", .invocation_id = 7});
    io.run();
    const auto rows = alert_log();
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().title, "Pipeline failure: boom");
    EXPECT_EQ(rows.back().severity, "critical");
}

}  // namespace
}  // namespace kelm::alerts
