// The targets that confirm later (the MQTT sink's queue, the NATS queue, the
// ClickHouse and PostgreSQL backlogs) each hold one part of the record's
// acknowledgement with what they queued; refusals hold none. The MQTT sink
// here is the real one, pointed at a port where nothing listens, so its
// requests stay queued and its refusals are its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bus/mqtt/mqtt_client.hpp"
#include "core/log_capture_test_support.hpp"
#include "flow/sinks/sink_backlog.hpp"
#include "nodes/sink/sink_delivery_test_support.hpp"
#include "nodes/sink/sink_node.hpp"
#include "sinks/mqtt/mqtt_outlet_sink.hpp"
#include "sinks/mqtt/mqtt_sink.hpp"
#include "sinks/nats/nats_outlet_sink.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "sinks/sql/backlog_sink.hpp"

namespace kelm::pipeline::nodes::sink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sinks::push_client::testing::record_of;
using testing::Failures;
using testing::failures_of;
using testing::permanent_of;
using testing::status_of;
using testing::accepted;

// Stands in for the NATS queue by recording rather than sending. With the answer `sent` it takes
// one part of the acknowledgement and stores it, so the record stays open until a test settles
// that part. With a different answer it returns before a part is taken, which is the behaviour
// expected of a target that refuses.
class PartKeepingNats : public sinks::NatsOutlet {
public:
    std::string subject_prefix() const override { return "telemetry"; }
    sinks::OutletSend try_send(std::string, std::string, const core::Ack* ack) override {
        if (answer != sinks::OutletSend::sent) return answer;
        // A delivery without an acknowledgement passes null here; the message is still accepted,
        // but there is no part to keep.
        if (ack) parts.push_back(ack->add_part());
        return answer;
    }
    sinks::OutletSend answer = sinks::OutletSend::sent;
    std::vector<core::Ack> parts;
};

// A sink whose broker never answers: what it queues stays queued.
std::shared_ptr<sinks::mqtt::MqttSink> unreachable_mqtt_sink() {
    bus::MqttConfig config;
    config.url = "mqtt://127.0.0.1:1";
    config.sink_topic = "plant/out";
    auto sink = sinks::mqtt::MqttSink::open(config, "0000abcd");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns one.
    EXPECT_TRUE(sink) << sink.error().message;
    return *sink;
}

using testing::kinds;

SinkDelivered deliver(const sinks::SinkSet& d, const core::CanonicalMachineData& record, const sinks::SinkKinds& t,
                      const core::Ack* ack) {
    return testing::deliver(d, record, t, false, 5000ms, ack);
}

std::shared_ptr<sinks::Sink> backlog_sink(sinks::SinkKind kind, std::shared_ptr<sinks::SinkBacklog> backlog) {
    return std::make_shared<sinks::sql::BacklogSink>(kind, std::move(backlog));
}

// A record whose JSON makes a publish packet of more than 10,240 bytes, and
// the size of that packet.
std::pair<core::CanonicalMachineData, std::size_t> oversize_record() {
    auto record = record_of("m1", 1);
    // The blob alone is longer than 10,240 bytes, so the packet is over the limit whatever the
    // other fields encode to.
    record.metadata["blob"] = std::string(10300, 'x');
    const auto json = core::encode_record_json(record);
    // The packet size depends on the topic's length (9 bytes here) as well as on the JSON. The
    // topic must stay the same as `sink_topic` in `unreachable_mqtt_sink`, or the byte count in
    // the expected error texts no longer matches.
    return {record, bus::mqtt_publish_packet_size(std::string_view("plant/out").size(), json->size())};
}

// Follows one record through four targets that confirm later. The acknowledgement made here is one
// part and each target adds one, so five must settle. The test settles them in stages (its own,
// the two backlog rows, the NATS part) and leaves MQTT for last, to show that no earlier stage
// releases the record.
TEST(AckHandoff, EveryQueuedMessageAndRowHoldsOnePartUntilItSettles) {
    auto mqtt = unreachable_mqtt_sink();
    auto nats = std::make_shared<PartKeepingNats>();
    auto clickhouse = std::make_shared<sinks::SinkBacklog>("clickhouse", sinks::SinkBacklogOptions{});
    auto postgres = std::make_shared<sinks::SinkBacklog>("postgres", sinks::SinkBacklogOptions{});
    sinks::SinkSet d;
    d.add(std::make_shared<sinks::mqtt::MqttOutletSink>(mqtt));
    d.add(sinks::nats::NatsOutletSink::over_outlet(nats));
    d.add(backlog_sink(sinks::SinkKind::clickhouse, clickhouse));
    d.add(backlog_sink(sinks::SinkKind::postgres, postgres));

    auto [ack, receiver] = core::Ack::create();
    const auto report = deliver(
        d, record_of("m1", 1),
        kinds({sinks::SinkKind::nats, sinks::SinkKind::mqtt, sinks::SinkKind::clickhouse, sinks::SinkKind::postgres}),
        &ack);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(status_of(report, "clickhouse"), "queued");
    EXPECT_EQ(status_of(report, "postgres"), "queued");
    EXPECT_TRUE(accepted(report, "mqtt"));
    EXPECT_TRUE(accepted(report, "nats"));
    // The delivery answered; the sink node's own part is settled, the
    // record is not.
    ack.settle(core::AckOutcome::Done);
    EXPECT_FALSE(receiver.try_get());

    // Committed batches settle their rows done.
    for (const auto& backlog : {clickhouse, postgres}) {
        // Draining takes over the queued rows together with their parts. The test then settles
        // each part itself, in the place of a flush that has committed the batch.
        auto rows = backlog->drain();
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_TRUE(rows[0].ack);
        rows[0].ack->settle(core::AckOutcome::Done);
    }
    ASSERT_EQ(nats->parts.size(), 1u);
    nats->parts[0].settle(core::AckOutcome::Done);
    EXPECT_FALSE(receiver.try_get()) << "the MQTT publish is not confirmed";

    // Stopped before the broker confirmed it: the record asks for a retry.
    mqtt->shutdown();
    // Four of the five parts were settled Done, yet the verdict is Retry: a single part asking for
    // a retry decides the whole record.
    const auto verdict = receiver.wait_for(2s);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry);
}

// Each target refuses because it is full: MQTT through a queue filled beforehand, NATS through the
// stub's answer, PostgreSQL through a backlog at its limit. If one of them took a part before
// refusing, the verdict at the end would not arrive.
TEST(AckHandoff, RefusedTargetsHoldNoPart) {
    auto mqtt = unreachable_mqtt_sink();
    // Nothing listens at the broker's address, so these fillers never leave the queue and the
    // record under test finds no free slot.
    for (std::size_t i = 0; i < sinks::mqtt::kSinkQueueCapacity; ++i)
        ASSERT_TRUE(mqtt->try_publish("plant/out", "filler"));
    auto nats = std::make_shared<PartKeepingNats>();
    nats->answer = sinks::OutletSend::full;
    auto postgres = std::make_shared<sinks::SinkBacklog>(
        "postgres", sinks::SinkBacklogOptions{.max_backlog_rows = 1, .block = true});
    // One row counted as held against a limit of one, with `block` on: the next row is refused
    // with `kBacklogFullText`.
    postgres->held = 1;
    sinks::SinkSet d;
    d.add(std::make_shared<sinks::mqtt::MqttOutletSink>(mqtt));
    d.add(sinks::nats::NatsOutletSink::over_outlet(nats));
    d.add(backlog_sink(sinks::SinkKind::postgres, postgres));

    auto [ack, receiver] = core::Ack::create();
    const auto report = deliver(d, record_of("m1", 1),
                                kinds({sinks::SinkKind::nats, sinks::SinkKind::mqtt, sinks::SinkKind::postgres}), &ack);
    EXPECT_EQ(failures_of(report), (Failures{{"nats", "nats publish failed"},
                                             {"mqtt", "mqtt publish failed"},
                                             {"postgres", std::string(sinks::kBacklogFullText)}}));
    // A full queue can empty again, so none of these refusals is marked permanent; an oversize
    // record, in the next test, is.
    EXPECT_TRUE(permanent_of(report).empty());
    // Nothing else holds the record: the node's answer alone decides it.
    ack.settle(core::AckOutcome::Retry);
    // Read without waiting: settling the last open part must produce the verdict at once.
    const auto verdict = receiver.try_get();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry);
    mqtt->shutdown();
}

TEST(AckHandoff, ARecordAboveTheMqttPacketLimitFailsForGood) {
    // Attached before the delivery so that the warning is captured. `delivery_report` writes to
    // this same logger.
    core::test_support::LogCapture log("kelm_loom::pipeline::sink");
    auto mqtt = unreachable_mqtt_sink();
    sinks::SinkSet d;
    d.add(std::make_shared<sinks::mqtt::MqttOutletSink>(mqtt));
    const auto [record, packet] = oversize_record();
    // Checks the premise first: if the limit were raised above this packet's size, the test would
    // stop here rather than fail later on a misleading text.
    ASSERT_GT(packet, bus::kMqttMaxPacketBytes);
    const std::string text = fmt::format("record of {} bytes exceeds the MQTT packet limit of 10240 bytes", packet);
    auto [ack, receiver] = core::Ack::create();
    const auto report = deliver(d, record, kinds({sinks::SinkKind::mqtt}), &ack);
    EXPECT_EQ(failures_of(report), (Failures{{"mqtt", text}}));
    // Sending the same bytes again can never succeed, so the failure is marked permanent. The sink
    // node turns that into Fail instead of Retry, as the next test shows.
    EXPECT_EQ(permanent_of(report), std::vector<std::string>{"mqtt"});
    EXPECT_EQ(mqtt->dropped.load(), 1u);
    // The record was counted as dropped and never entered the client's queue, so it takes no slot
    // from later messages.
    EXPECT_EQ(mqtt->client().pending(), 0u);
    bool warned = false;
    // Searches all captured lines because the delivery logs a warning of its own about the refused
    // record, so the sink's line need not be the first or the only one.
    for (const auto& line : log.lines())
        warned = warned || line == fmt::format(
                                       "warning: MQTT sink queue unavailable on plant/out ({}); 1 record(s) "
                                       "dropped so far",
                                       text);
    EXPECT_TRUE(warned);
    mqtt->shutdown();
}

// The sink node over the real targets: a record no packet can carry fails
// (the engine dead-letters a failed record), one refused by a full queue
// is retried.
TEST(AckHandoff, SinkNodeFailsOversizeRecordsAndRetriesOnAFullQueue) {
    auto mqtt = unreachable_mqtt_sink();
    auto d = std::make_shared<sinks::SinkSet>();
    d->add(std::make_shared<sinks::mqtt::MqttOutletSink>(mqtt));
    auto targets = std::make_shared<SinkSetTargets>(d);
    // The node is set to dead-letter on errors, yet the full queue below still yields Retry: being
    // temporary or permanent decides the outcome here.
    const SinkNode node("out", kinds({sinks::SinkKind::mqtt}), SinkOnError::DeadLetter, targets);
    // Runs one record on a loop of its own. `ctx` points at the local `ack`, and the coroutine
    // refers to `ctx`, so both must live until `io.run()` has driven the coroutine to its end.
    // `future.get()` rethrows an exception thrown by the node.
    auto run = [&](const core::CanonicalMachineData& record) {
        asio::io_context io;
        records::StepContext ctx;
        auto [ack, receiver] = core::Ack::create();
        ctx.record_ack = &ack;
        auto future = asio::co_spawn(
            io, node.process(records::Frame::make(core::record_to_json_value(record), "line1", "m1"), ctx),
            asio::use_future);
        io.run();
        return future.get();
    };
    const auto [big, packet] = oversize_record();
    const auto failed = run(big);
    const auto* fail = std::get_if<records::outcome::Fail>(&failed);
    ASSERT_TRUE(fail);
    // The node puts the sink's name in front of the sink's own text, so a reader can tell which
    // target failed.
    EXPECT_EQ(fail->message,
              fmt::format("mqtt: record of {} bytes exceeds the MQTT packet limit of 10240 bytes", packet));

    // Every filler fits although the oversize record came first, which again shows that it left
    // nothing in the queue.
    for (std::size_t i = 0; i < sinks::mqtt::kSinkQueueCapacity; ++i)
        ASSERT_TRUE(mqtt->try_publish("plant/out", "filler"));
    const auto full = run(record_of("m1", 2));
    const auto* retry = std::get_if<records::outcome::Retry>(&full);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->message, "mqtt: mqtt publish failed");
    mqtt->shutdown();
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sink
