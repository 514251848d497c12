/*
 * Runs the push wiring against real push clients, with a loopback HTTP server as the receiver in
 * most tests, whose canned reply decides the queue's fate: no answer, acceptance or a 503. The
 * shutdown tests pass the adapter to shutdown_all and judge the outcome by captured log lines,
 * rows on disk and requests seen. The hook tests fill a SinkSet, install the hooks and call them
 * directly. Log capture has to begin before the shutdown, because the assertions depend on lines
 * written during it.
 */
#include "startup/push_wiring.hpp"

#include <gtest/gtest.h>
#include <optional>

#include "core/log_capture_test_support.hpp"
#include "flow/sinks/sink_backlog.hpp"
#include "sinks/hub/hub_sink.hpp"
#include "sinks/mqtt/mqtt_outlet_sink.hpp"
#include "sinks/mqtt/mqtt_sink.hpp"
#include "sinks/nats/nats_outlet_sink.hpp"
#include "sinks/nats/nats_sink.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "sinks/push_client/push_sink.hpp"
#include "sinks/sql/backlog_sink.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::startup {
namespace {

using namespace std::chrono_literals;
using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using sinks::push_client::testing::record_of;
using sinks::push_client::testing::settings_for;
using sinks::push_client::testing::start_client;
using sinks::push_client::testing::wait_for;

// Matches a substring in any captured line, so a bare prefix is enough to prove that a whole
// family of messages is absent.
bool logged(const core::test_support::LogCapture& log, const std::string& text) {
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Records handed off just before the shutdown are stored; a sender stuck on
// an endpoint that never answers is left behind at the deadline, and the rows
// stay on disk.
TEST(PushShutdownStep, HandedOffRecordsPersistAndAStuckSenderIsLeftAtTheDeadline) {
    // Optional so that the server can be destroyed in mid-test, which is what finally releases the
    // stuck sender.
    std::optional<LoopbackHttpServer> receiver(
        std::in_place, [](const SeenRequest&) { return CannedReply{200, "", {}, true}; });
    sinks::push_queue::testing::QueueFile file;
    auto client = start_client(settings_for(receiver->url()), file.open());
    ASSERT_TRUE(client->enqueue_push_wait({record_of("m0", 0)}));
    // Waits until the sender is really held in a request. Without this, the shutdown could begin
    // before the sender is stuck and the deadline path might not be exercised.
    ASSERT_TRUE(wait_for([&] { return receiver->requests().size() == 1; }));
    // These five only have to be accepted by the hand-off; nothing here waits for them to be
    // stored, so storing them is left to the writer and the shutdown.
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(client->hand_off(record_of("m", i)), sinks::push_client::HandOff::sent);

    core::test_support::LogCapture log("kelm_loom::pusher");
    ShutdownParts parts;
    parts.push = push_shutdown_over(client);
    shutdown_all(std::move(parts), ShutdownBounds{.budget = 500ms});
    auto side = file.side();
    // One row from m0 plus the five handed off gives 6. m0 still counts because its request was
    // never answered.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue"), 6);
    EXPECT_TRUE(
        logged(log, "push shutdown: deadline reached with 6 row(s) still queued (kept on disk for the next start)"));
    // Separates the two waits: the sender ran into the deadline, but persisting the records did
    // not time out.
    EXPECT_FALSE(logged(log, "push shutdown: timed out persisting in-flight records"));
    EXPECT_EQ(client->hand_off(record_of("late", 9)), sinks::push_client::HandOff::shut_down);
    // The sender left running ends once its peer goes; it must not outlive
    // the test.
    receiver.reset();
    EXPECT_TRUE(wait_for([&] { return client->worker_finished(); }));
}

TEST(PushShutdownStep, AVolatileQueueThatDrainsEndsQuietly) {
    LoopbackHttpServer receiver([](const SeenRequest&) { return CannedReply{200, "{}"}; });
    // A null queue file gives the volatile client, which durable() confirms below.
    auto client = start_client(settings_for(receiver.url()), nullptr);
    ASSERT_TRUE(client->enqueue_push_wait({record_of("m1", 1)}));
    core::test_support::LogCapture log("kelm_loom::pusher");
    auto push = push_shutdown_over(client);
    EXPECT_FALSE(push->durable());
    ShutdownParts parts;
    // Copied, not moved, because push is used again after shutdown_all has consumed parts.
    parts.push = push;
    shutdown_all(std::move(parts), ShutdownBounds{.budget = 5s});
    // The shared prefix covers every push shutdown message, so neither a timeout nor a
    // leftover-rows line may appear.
    EXPECT_FALSE(logged(log, "push shutdown:"));
    EXPECT_EQ(receiver.requests().size(), 1u);
    // A second shutdown finds the flag set and does nothing.
    EXPECT_TRUE(push->begin_shutdown());
}

TEST(PushHealthHooks, ReadTheClientAndTheBacklogs) {
    // The 503 keeps both records queued, so the counts of 2 below hold even if the sender has
    // already tried to deliver them.
    LoopbackHttpServer receiver([](const SeenRequest&) { return CannedReply{503, ""}; });
    sinks::push_queue::testing::QueueFile file;
    // The 1000 passed here is the quota that comes back as quota_bytes below.
    auto push = start_client(settings_for(receiver.url()), file.open(1000, nullptr, true));
    auto set = std::make_shared<sinks::SinkSet>();
    set->add(std::make_shared<sinks::push_client::PushSink>(push));
    // This backlog stays empty, yet the sink is still expected in the list: having a status is
    // what counts, not having rows.
    set->add(std::make_shared<sinks::sql::BacklogSink>(
        sinks::SinkKind::postgres, std::make_shared<sinks::SinkBacklog>("postgres", sinks::SinkBacklogOptions{})));
    ASSERT_TRUE(push->enqueue_push_wait({record_of("m1", 1), record_of("m2", 2)}));
    api::ConnectorHealthHooks hooks;
    add_push_health_hooks(hooks, set, push);
    EXPECT_TRUE(hooks.durable_queue());
    EXPECT_EQ(hooks.waiting_records(), 2);
    const auto backlog = hooks.push_backlog();
    ASSERT_TRUE(backlog);
    EXPECT_EQ(backlog->depth, 2u);
    const auto queue = hooks.push_queue();
    EXPECT_EQ(queue.on_full, "block");
    EXPECT_EQ(queue.quota_bytes, 1000u);
    EXPECT_EQ(queue.as_json.at("mode"), "durable");
    const auto list = hooks.sinks();
    // Both sinks report a status, so the list has one entry for each.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "push");
    EXPECT_EQ(list[0].backlog, 2u);
    EXPECT_EQ(list[1].name, "postgres");
}

std::vector<std::string> names_of(const std::vector<api::SinkHealth>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

// The status view lists the bus sinks after push and before the database
// sinks; the hub has no entry.
TEST(PushHealthHooks, SinksAreListedInKindOrder) {
    bus::MqttConfig mqtt_config;
    mqtt_config.url = "mqtt://127.0.0.1:1";
    mqtt_config.sink_topic = "plant/out";
    auto mqtt = sinks::mqtt::MqttSink::open(mqtt_config, "abcdef04");
    ASSERT_TRUE(mqtt);
    bus::NatsConfig nats_config;
    nats_config.url = "nats://127.0.0.1:1";
    sinks::nats::NatsSinkTiming timing;
    timing.shutdown_wait = 200ms;
    auto nats = sinks::nats::NatsTelemetrySink::open(nats_config, timing);
    ASSERT_TRUE(nats) << nats.error().message;
    // The sinks and this client are built once and shared by all cases; only the set and the hooks
    // are new each time.
    auto push = start_client(settings_for("http://127.0.0.1:9"), nullptr);
    auto backlog = [](const char* name) { return std::make_shared<sinks::SinkBacklog>(name, sinks::SinkBacklogOptions{}); };
    struct Case {
        const char* what;
        bool with_nats;
        bool with_mqtt;
        bool with_databases;
        std::vector<std::string> listed;
    };
    // In the first case the sinks are added as postgres, clickhouse, mqtt, nats, hub, push and
    // must be listed as push, nats, mqtt, clickhouse, postgres. That is the reverse without the
    // hub, so insertion order cannot pass by accident.
    const Case cases[] = {
        {"all", true, true, true, {"push", "nats", "mqtt", "clickhouse", "postgres"}},
        {"mqtt only", false, true, false, {"push", "mqtt"}},
        {"no bus sink", false, false, true, {"push", "clickhouse", "postgres"}},
    };
    for (const auto& c : cases) {
        auto set = std::make_shared<sinks::SinkSet>();
        set->add(std::make_shared<sinks::sql::BacklogSink>(sinks::SinkKind::postgres, backlog("postgres")));
        // Starts again with an empty set, which drops the postgres sink added just above.
        if (!c.with_databases) set = std::make_shared<sinks::SinkSet>();
        if (c.with_databases)
            set->add(std::make_shared<sinks::sql::BacklogSink>(sinks::SinkKind::clickhouse, backlog("clickhouse")));
        if (c.with_mqtt) set->add(std::make_shared<sinks::mqtt::MqttOutletSink>(*mqtt));
        if (c.with_nats) set->add(std::make_shared<sinks::nats::NatsOutletSink>(*nats));
        // Added in every case but expected in none, which checks that a sink without a status is
        // skipped.
        set->add(std::make_shared<sinks::hub::HubSink>(nullptr));
        // Added last although it must be listed first.
        set->add(std::make_shared<sinks::push_client::PushSink>(push));
        api::ConnectorHealthHooks hooks;
        add_push_health_hooks(hooks, set, push);
        EXPECT_EQ(names_of(hooks.sinks()), c.listed) << c.what;
    }
    (*mqtt)->shutdown();
}

}  // namespace
}  // namespace kelm::startup
