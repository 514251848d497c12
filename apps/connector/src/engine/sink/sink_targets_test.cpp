/*
 * Runs whole deliveries, plus the pieces that build push records, NATS subjects and asset ids, and
 * checks the report each ends in. A test fills a SinkDelivery with fakes, real backlogs or a
 * temporary queue or store file, then calls deliver, which drives the coroutine on an io_context
 * on the test's own thread. A null handle or a blank push endpoint stands for a target that is not
 * configured. deliver suits deliveries that leave nothing behind; deliver_on takes the caller's
 * io_context, for work that may answer after the report is out.
 */
#include "engine/sink/sink_targets.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log_capture_test_support.hpp"
#include "engine/sink/sink_test_support.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "flow/sinks/sink_backlog.hpp"
#include "flow/sinks/sink_outlets.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::pipeline::sink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sinks::push_client::testing::record_of;
using sinks::push_client::testing::settings_for;
using sinks::push_client::testing::start_client;

// Serves the mapping from a std::map, whose string order is the byte order that first_at_or_after
// promises. It takes no lock, as the entries never change after construction.
class MapMapping : public AssetMapping {
public:
    explicit MapMapping(std::map<std::string, std::string> entries) : entries_(std::move(entries)) {}
    std::optional<std::pair<std::string, std::string>> first_at_or_after(std::string_view key) const override {
        // lower_bound returns the first key not less than the wanted one, so an exact match counts
        // as well as a later key.
        auto it = entries_.lower_bound(std::string(key));
        if (it == entries_.end()) return std::nullopt;
        return *it;
    }

private:
    std::map<std::string, std::string> entries_;
};

// Answers each send with a preset result and records what it was asked to send, so a test can
// check both the subject and how often the outlet was tried.
class FakeNats : public sinks::NatsOutlet {
public:
    std::string subject_prefix() const override { return "telemetry"; }
    sinks::OutletSend try_send(std::string subject, std::string, const core::Ack* ack) override {
        // Recorded before the answer is looked at, so a refused send shows up in `subjects` too.
        subjects.push_back(std::move(subject));
        // A part of the acknowledgement is taken only for a message that was accepted; a refused
        // one must leave nothing to be confirmed later.
        if (ack && answer == sinks::OutletSend::sent) parts.push_back(ack->add_part());
        return answer;
    }
    sinks::OutletSend answer = sinks::OutletSend::sent;
    std::vector<std::string> subjects;
    std::vector<core::Ack> parts;
};

class FakeMqtt : public sinks::MqttOutlet {
public:
    std::string sink_topic() const override { return topic; }
    std::expected<void, sinks::OutletRefusal> try_publish(const std::string& t, std::string,
                                                          const core::Ack*) override {
        // A topic is refused when it holds either MQTT wildcard: "plant/+/data" has one at index
        // 6, while the default "plant/data" has none and is accepted.
        if (t.find_first_of("+#") != std::string::npos)
            return std::unexpected(sinks::OutletRefusal{"wildcards are not allowed in a publish topic"});
        return {};
    }
    std::string topic = "plant/data";
};

using testing::kinds;

// Runs one delivery to its end on the calling thread. The coroutine only borrows `d`, `record` and
// `t`, which is sound because it has finished by the time this returns. An exception thrown in the
// delivery comes out of get().
DeliveryReport deliver_on(asio::io_context& io, const SinkDelivery& d, const core::CanonicalMachineData& record,
                          const sinks::SinkKinds& t, bool await_store, std::chrono::milliseconds timeout) {
    // An io_context that has run out of work stays stopped, and run() would then return at once
    // and leave get() waiting; restart() lets the same context serve several calls.
    io.restart();
    auto future = asio::co_spawn(io, deliver_to_sinks(d, "line1", record, t, timeout, await_store), asio::use_future);
    io.run();
    return future.get();
}

// The io_context dies on return, so nothing started by this delivery may still need it afterwards.
DeliveryReport deliver(const SinkDelivery& d, const core::CanonicalMachineData& record, const sinks::SinkKinds& t,
                       bool await_store = false, std::chrono::milliseconds timeout = 5000ms) {
    asio::io_context io;
    return deliver_on(io, d, record, t, await_store, timeout);
}

// True only when exactly one captured line holds the text: a missing warning and a repeated one
// both fail.
bool logged(const core::test_support::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
    return n == 1;
}

TEST(SinkTargets, HubAloneIsAcceptedWithoutViewers) {
    SinkDelivery d;
    d.hub = std::make_shared<connector::DataHub>();
    const auto report = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::hub}));
    EXPECT_TRUE(report.hub);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_FALSE(nothing_accepted(report));
}

// Two deliveries to five unconfigured targets must leave five warnings, not ten. Since each
// warning comes once per process, a test that runs earlier in the same process must not reach one
// of these sinks unconfigured, or its line is gone before the capture starts.
TEST(SinkTargets, UnconfiguredTargetsWarnOnceAndAcceptNothing) {
    core::test_support::LogCapture log("kelm_loom::pipeline::sink");
    SinkDelivery d;
    d.handles.push = start_client(settings_for("   "), nullptr);
    const auto all = kinds({sinks::SinkKind::push, sinks::SinkKind::nats, sinks::SinkKind::mqtt,
                            sinks::SinkKind::clickhouse, sinks::SinkKind::postgres});
    for (int i = 0; i < 2; ++i) {
        const auto report = deliver(d, record_of("m1", 1), all);
        EXPECT_FALSE(report.push);
        EXPECT_TRUE(report.failures.empty());
        EXPECT_TRUE(nothing_accepted(report));
        EXPECT_EQ(report.clickhouse, "");
    }
    for (const char* name : {"push", "nats", "mqtt", "clickhouse", "postgres"})
        EXPECT_TRUE(logged(log, fmt::format("route targets sink '{}' but it is not configured; skipping it", name)))
            << name;
    // An empty selection counts as nothing accepted too, just like a selection of unconfigured
    // targets.
    EXPECT_TRUE(nothing_accepted(deliver(d, record_of("m1", 1), sinks::SinkKinds{})));
}

TEST(SinkTargets, NatsSubjectEscapesEveryOtherByte) {
    // The space becomes %20, the slash %2F, and the two UTF-8 bytes of the last letter are escaped
    // one by one as %C3%A4.
    EXPECT_EQ(nats_subject("telemetry", "press 7/\xC3\xA4"), "telemetry.press%207%2F%C3%A4");
    EXPECT_EQ(nats_subject("t", "Ab_9-z"), "t.Ab_9-z");
}

TEST(SinkTargets, RefusedOutletsFailAndCount) {
    auto nats = std::make_shared<FakeNats>();
    nats->answer = sinks::OutletSend::full;
    auto mqtt = std::make_shared<FakeMqtt>();
    mqtt->topic = "plant/+/data";
    SinkDelivery d;
    d.handles.nats = nats;
    d.handles.mqtt = mqtt;
    const auto report = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::nats, sinks::SinkKind::mqtt}));
    // The report carries a fixed text per target; the wildcard reason given by the MQTT fake does
    // not appear in it.
    EXPECT_EQ(report.failures, (std::vector<std::pair<std::string, std::string>>{{"nats", "nats publish failed"},
                                                                                 {"mqtt", "mqtt publish failed"}}));
    EXPECT_EQ(nats->dropped.load(), 1u);
    EXPECT_EQ(mqtt->dropped.load(), 1u);
    // One entry shows that a full outlet is tried once and not again within the delivery.
    EXPECT_EQ(nats->subjects, std::vector<std::string>{"telemetry.m1"});
}

TEST(SinkTargets, FullBacklogUnderBlockIsBlockedAndFailuresKeepTargetOrder) {
    SinkDelivery d;
    d.handles.push = start_client(settings_for("   "), nullptr);
    // The two backlogs differ in their name and last flag only. Setting `held` by hand makes the
    // first one full without queueing a row, while the second still has room.
    d.handles.clickhouse = std::make_shared<sinks::SinkBacklog>("clickhouse", sinks::SinkBacklogOptions{0, 1, true});
    d.handles.postgres = std::make_shared<sinks::SinkBacklog>("postgres", sinks::SinkBacklogOptions{0, 1, false});
    d.handles.clickhouse->held = 1;
    const auto t = kinds({sinks::SinkKind::clickhouse, sinks::SinkKind::postgres});
    auto report = deliver(d, record_of("m1", 1), t);
    EXPECT_EQ(report.clickhouse, "blocked");
    EXPECT_EQ(report.postgres, "queued");
    // "blocked" counts as a failure and "queued" does not, so only ClickHouse is listed. The push
    // client is set but not selected, and leaves no trace.
    EXPECT_EQ(report.failures,
              (std::vector<std::pair<std::string, std::string>>{{"clickhouse", std::string(sinks::kBacklogFullText)}}));
}

TEST(SinkTargets, StorageThatOutlivesTheTimeoutReportsTimeout) {
    sinks::push_queue::testing::QueueFile file;
    auto store = telemetry::TelemetryStore::open((file.dir / "data.db").string(), nullptr);
    ASSERT_TRUE(store) << store.error().chain();
    // The runtime outlives the work it handed to the pool.
    asio::io_context io;
    SinkDelivery d;
    d.handles.local_store = std::make_shared<telemetry::TelemetryStore>(std::move(*store));
    std::vector<std::function<void()>> parked;
    // The work is kept and not run, so the insert cannot finish during the delivery and only the
    // 50ms limit can end it.
    d.blocking = [&](std::function<void()> work) { parked.push_back(std::move(work)); };
    const auto report = deliver_on(io, d, record_of("m1", 1), kinds({sinks::SinkKind::storage}), false, 50ms);
    EXPECT_EQ(report.failures,
              (std::vector<std::pair<std::string, std::string>>{{"storage", "storage sink timed out after 50ms"}}));
    // Run inline, the insert is stored and accepted.
    d.blocking = nullptr;
    // Without a pool function the insert runs inside the delivery, so it is done before the limit
    // matters.
    EXPECT_TRUE(deliver(d, record_of("m1", 2), kinds({sinks::SinkKind::storage})).storage);
    // The abandoned insert still runs; its late answer goes nowhere.
    for (auto& work : parked) work();
    // The first delivery left this context stopped; it is started again so that anything the late
    // insert posted to it gets handled.
    io.restart();
    io.run();
}

TEST(PushTarget, ResolvedAssetIdIsTheFirstKeyWithThePrefix) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> entries;
        std::optional<std::string> expected;
    };
    // The prefix searched for is "line1:m1:". With keys ending in a and b, the first in order
    // gives A1. "line1:m10:x" sorts before the prefix, because "0" comes before ":", so the search
    // passes it and finds no entry.
    const Case cases[] = {
        {"the smaller of two keys", {{"line1:m1:a", "A1"}, {"line1:m1:b", "B1"}}, "A1"},
        {"a longer machine id is another machine", {{"line1:m10:x", "X"}}, std::nullopt},
        {"an empty asset resolves nothing", {{"line1:m1:a", ""}}, std::nullopt},
        {"no entry", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolved_asset_id(MapMapping(c.entries), "line1", "m1"), c.expected);
    }
}

TEST(PushTarget, StampsTheAssetAndStoresOnConfirmation) {
    sinks::push_queue::testing::QueueFile file;
    SinkDelivery d;
    d.handles.push = start_client(settings_for("http://127.0.0.1:9"), file.open());
    d.mapping = std::make_shared<MapMapping>(std::map<std::string, std::string>{{"line1:m1:a", "A1"}});
    auto record = record_of("m1", 1);
    // A value already in the metadata must give way to the mapped asset.
    record.metadata["resolved_asset_id"] = nlohmann::json("old");
    auto prepared = prepare_push_records(d, "line1", record);
    // Index 0 is the record list and index 1 the "unconfigured" outcome; std::get<0> below would
    // throw on the latter.
    ASSERT_EQ(prepared.index(), 0u);
    EXPECT_EQ(std::get<0>(prepared).at(0).metadata.at("resolved_asset_id"), nlohmann::json("A1"));

    const auto report = deliver(d, record, kinds({sinks::SinkKind::push}), true);
    EXPECT_TRUE(report.push);
    // Stored by the time the delivery answered.
    auto side = file.side();
    // Preparing the records above stored nothing, so the single row comes from the awaited
    // delivery. The count is read before the next delivery adds to the queue.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue"), 1);
    EXPECT_TRUE(deliver(d, record, kinds({sinks::SinkKind::push}), false).push);
}

// Waiting for storage passes on the queue's own reason, whereas the plain hand-off reports a fixed
// text, so the two modes are checked apart.
TEST(PushTarget, ShutDownClientDropsWithItsReason) {
    SinkDelivery d;
    d.handles.push = start_client(settings_for("http://127.0.0.1:9"), nullptr);
    d.handles.push->begin_shutdown();
    const auto waited = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), true);
    EXPECT_EQ(waited.failures, (std::vector<std::pair<std::string, std::string>>{
                                   {"push", "push queue did not store the record: push queue is shut down"}}));
    const auto handed = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), false);
    EXPECT_EQ(handed.failures,
              (std::vector<std::pair<std::string, std::string>>{{"push", "push queue rejected the record"}}));
}

TEST(PushTarget, RefusalUnderBlockReadsBlockedBothWays) {
    sinks::push_queue::testing::QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    std::vector<std::string> filler{sinks::push_queue::testing::payload_of(950)};
    // The filler must be in the queue before the client gets it, so that the delivered record is
    // the one refused.
    ASSERT_TRUE(queue->enqueue(filler, sinks::push_queue::PushRowKind::single, false));
    SinkDelivery d;
    d.handles.push = start_client(settings_for("http://127.0.0.1:9"), queue);
    const std::vector<std::pair<std::string, std::string>> blocked{
        {"push", std::string(sinks::push_client::kPushBlockedText)}};
    // Both modes give the same text here, unlike after a shutdown.
    EXPECT_EQ(deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), false).failures, blocked);
    EXPECT_EQ(deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), true).failures, blocked);
}

}  // namespace
}  // namespace kelm::pipeline::sink
