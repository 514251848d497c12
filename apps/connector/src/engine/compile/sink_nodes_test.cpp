// The sink node as the engine runs it, delivering to real targets: the live
// hub, the local store on a file, the push queue on a file, the live event
// feed and the event history. Judged by the record's verdict and what each
// target holds afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/event_store.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"
#include "nodes/sink/sink_delivery.hpp"
#include "sinks/hub/hub_sink.hpp"
#include "sinks/push_client/push_sink.hpp"
#include "sinks/storage/storage_sink.hpp"
#include "sources/runtime/data_hub.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::pipeline::compile::sink_nodes_test {
namespace {

using executor::testing::run_captured;
using executor::testing::run_record;
using executor::testing::RunOptions;
using executor::testing::RunResult;
using executor::testing::verdict_of;
using executor::testing::with_stats;
using nlohmann::json;
using pipeline::testing::edge;
using pipeline::testing::node;
using pipeline::testing::pipeline;
using sinks::push_client::testing::settings_for;
using sinks::push_client::testing::start_client;

const json kReading = json::parse(R"({"source": "press", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1"}, "status": {"state": "running"}, "metadata": {"temp": 81}})");

const json kEvent = json::parse(R"({"event_id": "ev-9", "type": "order.shipped", "source": "erp",
  "occurred_at": "2024-05-01T10:00:00Z", "data": {"order": 7}})");

// Real targets on files of one temp directory.
struct Targets {
    sinks::push_queue::testing::QueueFile file;
    std::shared_ptr<connector::DataHub> hub = std::make_shared<connector::DataHub>();
    std::shared_ptr<telemetry::TelemetryStore> store;
    std::shared_ptr<sinks::push_client::PushClient> push;
    std::shared_ptr<nodes::sink::SinkSetTargets> targets;

    explicit Targets(bool with_push = true) {
        auto opened = telemetry::TelemetryStore::open((file.dir / "data.db").string());
        EXPECT_TRUE(opened) << opened.error().chain();
        store = std::make_shared<telemetry::TelemetryStore>(std::move(*opened));
        auto sinks = std::make_shared<sinks::SinkSet>();
        sinks->add(std::make_shared<sinks::hub::HubSink>(
            [hub = hub](const core::CanonicalMachineData& record) { hub->publish(record); }));
        sinks->add(std::make_shared<sinks::storage::StorageSink>(store, nullptr));
        // A receiver that never answers: the record waits in the queue file.
        if (with_push) {
            push = start_client(settings_for("http://127.0.0.1:9"), file.open());
            sinks->add(std::make_shared<sinks::push_client::PushSink>(push));
        }
        targets = std::make_shared<nodes::sink::SinkSetTargets>(std::move(sinks));
    }

    std::shared_ptr<const executor::CompiledPipeline> route(std::vector<std::string> sinks) const {
        auto builders = default_node_builders();
        builders.make.sink = sink_node_constructor(targets);
        auto built = build_pipeline(
            pipeline("src", {node("pass", "src"), node("sink", "s", {{"sinks", sinks}})}, {edge("src", "s")}), {},
            builders);
        EXPECT_TRUE(built) << (built ? "" : built.error().fmt());
        if (!built) return nullptr;
        return std::shared_ptr<const executor::CompiledPipeline>(std::move(*built));
    }

    std::int64_t queued() { return file.side().number("SELECT COUNT(*) FROM push_queue"); }
};

TEST(SinkNodeRun, AMachineRecordIsDoneOnceEveryTargetHoldsIt) {
    Targets t;
    auto live = t.hub->subscribe();
    const auto result = run_captured(t.route({"hub", "storage", "push"}), kReading);
    EXPECT_EQ(verdict_of(result), "done");
    // The push queue file holds the record.
    EXPECT_TRUE(sinks::push_client::testing::wait_for([&] { return t.queued() == 1; }));
    auto seen = live.try_recv();
    ASSERT_EQ(seen.index(), 0u);
    EXPECT_EQ(std::get<0>(seen).machine.id, "m1");
    t.store->flush();
    auto latest = t.store->latest_records(10);
    ASSERT_TRUE(latest) << latest.error().chain();
    EXPECT_EQ(latest->size(), 1u);
}

TEST(SinkNodeRun, ARecordNoTargetTookFails) {
    struct Case {
        std::string_view name;
        std::vector<std::string> sinks;
        std::string verdict;
    };
    const Case cases[] = {
        {"unconfigured targets only",
         {"mqtt", "nats"},
         "failed: s: no sink target took the record: nats, mqtt not configured"},
        {"push without an endpoint", {"push"}, "failed: s: no sink target took the record: push not configured"},
        {"not a machine record",
         {"hub"},
         "failed: s: invalid frame dead-lettered: value is not valid CanonicalMachineData: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Targets t(false);
        const auto result = run_captured(
            t.route(c.sinks), c.name == std::string_view("not a machine record") ? json{{"x", 1}} : kReading);
        const auto verdict = verdict_of(result);
        EXPECT_EQ(verdict.rfind(c.verdict, 0), 0u) << verdict;
    }
}

TEST(SinkNodeRun, AFailingTargetAsksForRedelivery) {
    Targets t;
    t.push->begin_shutdown();
    const auto result = run_captured(t.route({"hub", "storage", "push"}), kReading);
    // The record carries an acknowledgement, so the push target waits for the
    // queue to store it and reports why it did not.
    EXPECT_EQ(verdict_of(result), "retry: s: push: push queue did not store the record: push queue is shut down");
}

TEST(SinkNodeRun, BusinessEventsReachTheLiveFeedAndTheHistoryOnce) {
    // The process-wide history: nothing fills its slot here, so it is the
    // in-memory one.
    auto memory = events::event_store().value();
    Targets t;
    auto feed = t.targets->events()->subscribe();
    const auto route = t.route({"storage", "hub"});
    EXPECT_EQ(verdict_of(run_captured(route, kEvent)), "done");
    EXPECT_EQ(verdict_of(run_captured(route, kEvent)), "done");
    EXPECT_EQ(memory->query({}).value().size(), 1u);
    auto first = feed.try_recv();
    ASSERT_EQ(first.index(), 0u);
    EXPECT_EQ(std::get<0>(first), kEvent);
    // Not the machine-data hub, and nothing on the push queue.
    auto live = t.hub->subscribe();
    EXPECT_NE(live.try_recv().index(), 0u);
    EXPECT_EQ(t.queued(), 0);
}

}  // namespace
}  // namespace kelm::pipeline::compile::sink_nodes_test
