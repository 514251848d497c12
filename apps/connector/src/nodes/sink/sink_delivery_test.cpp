/*
 * Drives deliveries through sinks, some backed by fakes, and checks the report that comes back. A
 * test builds a set with set_of, selects kinds, and hands both to deliver, which runs the
 * coroutine until its context has no work left; failures_of, status_of and accepted then read the
 * report. Most deliveries share one long-lived context, while tests whose answer channel or parked
 * work is tied to a context make their own and use deliver_on. The later tests go below the
 * report, to the rows stored, the texts of refusals and the choice of a push record's asset.
 */
#include "nodes/sink/sink_delivery.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/broadcast_channel.hpp"
#include "core/log_capture_test_support.hpp"
#include "flow/sinks/sink_backlog.hpp"
#include "flow/sinks/sink_outlets.hpp"
#include "nodes/sink/sink_delivery_test_support.hpp"
#include "sinks/hub/hub_sink.hpp"
#include "sinks/mqtt/mqtt_outlet_sink.hpp"
#include "sinks/nats/nats_outlet_sink.hpp"
#include "sinks/outcome_channel.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "sinks/push_client/push_sink.hpp"
#include "sinks/sql/backlog_sink.hpp"
#include "sinks/storage/storage_sink.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::pipeline::nodes::sink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sinks::push_client::AssetMapping;
using sinks::push_client::PushSink;
using sinks::push_client::testing::record_of;
using sinks::push_client::testing::settings_for;
using sinks::push_client::testing::start_client;
using testing::accepted;
using testing::deliver;
using testing::deliver_on;
using testing::Failures;
using testing::failures_of;
using testing::status_of;

// Holds just the sinks listed, so a test leaves a kind out to see it answer "unconfigured" when
// selected.
sinks::SinkSet set_of(std::initializer_list<std::shared_ptr<sinks::Sink>> list) {
    sinks::SinkSet set;
    for (const auto& sink : list) set.add(sink);
    return set;
}

std::shared_ptr<PushSink> push_sink(std::shared_ptr<sinks::push_client::PushClient> client,
                                    std::shared_ptr<const AssetMapping> mapping = nullptr) {
    return std::make_shared<PushSink>(std::move(client), std::move(mapping));
}

// Asset mapping over an ordered map, which gives the key order that first_at_or_after promises.
class MapMapping : public AssetMapping {
public:
    explicit MapMapping(std::map<std::string, std::string> entries) : entries_(std::move(entries)) {}
    // The entry returned is the next one in key order and need not begin with `key`, so a caller
    // after a prefix has to check the result itself. Past the last key there is none.
    std::optional<std::pair<std::string, std::string>> first_at_or_after(std::string_view key) const override {
        auto it = entries_.lower_bound(std::string(key));
        if (it == entries_.end()) return std::nullopt;
        return *it;
    }

private:
    std::map<std::string, std::string> entries_;
};

// NATS outlet that gives the answer a test sets and remembers what it was asked to send.
class FakeNats : public sinks::NatsOutlet {
public:
    std::string subject_prefix() const override { return "telemetry"; }
    sinks::OutletSend try_send(std::string subject, std::string, const core::Ack* ack) override {
        // Noted before the answer is chosen, so a refused send leaves its subject here too. An
        // empty list therefore means that the outlet was never called.
        subjects.push_back(std::move(subject));
        // A part of the acknowledgement is taken for a sent message only; a refused one leaves
        // nothing open on the record. The parts are kept, not settled, as long as the fake lives.
        if (ack && answer == sinks::OutletSend::sent) parts.push_back(ack->add_part());
        return answer;
    }
    sinks::OutletSend answer = sinks::OutletSend::sent;
    std::vector<std::string> subjects;
    std::vector<core::Ack> parts;
};

// MQTT outlet that takes a publish unless its topic holds a wildcard.
class FakeMqtt : public sinks::MqttOutlet {
public:
    std::string sink_topic() const override { return topic; }
    std::expected<void, sinks::OutletRefusal> try_publish(const std::string& t, std::string,
                                                          const core::Ack*) override {
        // `+` and `#` have a meaning in subscription filters only: "plant/data" is taken,
        // "plant/+/data" is refused.
        if (t.find_first_of("+#") != std::string::npos)
            return std::unexpected(sinks::OutletRefusal{"wildcards are not allowed in a publish topic"});
        return {};
    }
    std::string topic = "plant/data";
};

using testing::kinds;

// True for exactly one matching line. Both a missing warning (0) and a repeated one (2) give
// false, which is what lets a single check prove "warned once".
bool logged(const core::test_support::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
    return n == 1;
}

// Nothing subscribes to the channel, yet handing the record to the hub counts as acceptance, so a
// route with the hub alone does not fail for want of a viewer.
TEST(SinkDelivery, HubAloneIsAcceptedWithoutViewers) {
    auto live = std::make_shared<core::BroadcastChannel<core::CanonicalMachineData>>(16);
    const auto d = set_of({std::make_shared<sinks::hub::HubSink>(
        [live](const core::CanonicalMachineData& record) { live->publish(record); })});
    const auto report = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::hub}));
    EXPECT_TRUE(accepted(report, "hub"));
    EXPECT_TRUE(report.failures.empty());
    EXPECT_FALSE(report.nothing_accepted);
}

// Two ways to be unconfigured meet here: the push sink is in the set but has a blank endpoint, and
// the other four kinds are not in the set at all. The warnings are given once per process, so a
// test that runs earlier and leaves one of these kinds unconfigured would use up the line expected
// here.
TEST(SinkDelivery, UnconfiguredTargetsWarnOnceAndAcceptNothing) {
    core::test_support::LogCapture log("kelm_loom::pipeline::sink");
    const auto d = set_of({push_sink(start_client(settings_for("   "), nullptr))});
    const auto all = kinds({sinks::SinkKind::push, sinks::SinkKind::nats, sinks::SinkKind::mqtt,
                            sinks::SinkKind::clickhouse, sinks::SinkKind::postgres});
    // The second round is the one that would log a repeated warning. Being unconfigured is no
    // failure, so `failures` stays empty and only nothing_accepted tells that the record went
    // nowhere.
    for (int i = 0; i < 2; ++i) {
        const auto report = deliver(d, record_of("m1", 1), all);
        EXPECT_FALSE(accepted(report, "push"));
        EXPECT_TRUE(report.failures.empty());
        EXPECT_TRUE(report.nothing_accepted);
        EXPECT_EQ(status_of(report, "clickhouse"), "");
    }
    for (const char* name : {"push", "nats", "mqtt", "clickhouse", "postgres"})
        EXPECT_TRUE(logged(log, fmt::format("route targets sink '{}' but it is not configured; skipping it", name)))
            << name;
    // Each kind without its handle answers as its own target would.
    std::vector<std::string> texts;
    // The loop binds to a member of the returned report, which keeps the whole temporary alive
    // until the loop ends.
    for (const auto& o : deliver(d, record_of("m1", 1), all).outcomes)
        texts.push_back(o.sink + " " + o.status + ": " + o.message.value_or(""));
    EXPECT_EQ(texts, (std::vector<std::string>{"push unconfigured: connector.push_endpoint is not set",
                                               "nats unconfigured: nats sink not configured",
                                               "mqtt unconfigured: mqtt sink not configured",
                                               "clickhouse unconfigured: clickhouse not configured",
                                               "postgres unconfigured: postgres not configured"}));
    // With no sink asked the answer is the same as with none configured, and matches the value
    // SinkNode starts from when its selection is empty.
    EXPECT_TRUE(deliver(d, record_of("m1", 1), sinks::SinkKinds{}).nothing_accepted);
}

// A sink of a given kind whose answer waits for `answer` to be completed.
class AwaitingSink final : public sinks::Sink {
public:
    AwaitingSink(sinks::SinkKind kind, std::shared_ptr<sinks::OutcomeChannel> answer)
        : kind_(kind), answer_(std::move(answer)) {}
    sinks::SinkKind kind() const override { return kind_; }
    asio::awaitable<sinks::SinkOutcome> deliver(sinks::SinkRecord in) override {
        // Bounded by the record's own timeout, so a delivery that never reaches the releasing sink
        // ends in a failed check, not a hang.
        co_return co_await answer_->wait(in.timeout, sinks::sink_kind_word(kind_));
    }

private:
    sinks::SinkKind kind_;
    std::shared_ptr<sinks::OutcomeChannel> answer_;
};

// A sink that answers at once and, as it does, completes another's answer.
class ReleasingSink final : public sinks::Sink {
public:
    ReleasingSink(sinks::SinkKind kind, std::shared_ptr<sinks::OutcomeChannel> releases)
        : kind_(kind), releases_(std::move(releases)) {}
    sinks::SinkKind kind() const override { return kind_; }
    asio::awaitable<sinks::SinkOutcome> deliver(sinks::SinkRecord) override {
        // The waiting sink returns this outcome as its own, hence the name "push" and not this
        // sink's word. It fits only a waiter of the push kind.
        releases_->complete({"push", "ok", std::nullopt});
        co_return sinks::SinkOutcome{std::string(sinks::sink_kind_word(kind_)), "ok", std::nullopt};
    }

private:
    sinks::SinkKind kind_;
    std::shared_ptr<sinks::OutcomeChannel> releases_;
};

TEST(SinkDelivery, EverySelectedSinkGetsTheRecordAtOnceAndAnswersKeepKindOrder) {
    // Push waits for an answer that only the storage sink, later in kind
    // order, gives: one after the other, push would time out.
    asio::io_context io;
    // The channel belongs to `io`, so the delivery has to run on that same context through
    // deliver_on. Declared after `io`, it is also destroyed before it.
    auto answer = std::make_shared<sinks::OutcomeChannel>(io.get_executor());
    const auto d = set_of({std::make_shared<AwaitingSink>(sinks::SinkKind::push, answer),
                           std::make_shared<ReleasingSink>(sinks::SinkKind::storage, answer)});
    const auto report = deliver_on(io, d, record_of("m1", 1),
                                   kinds({sinks::SinkKind::hub, sinks::SinkKind::push, sinks::SinkKind::storage}),
                                   true, 5000ms);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_FALSE(report.nothing_accepted);
    // Stops the test here on a wrong count, as the lines below index into the outcomes.
    ASSERT_EQ(report.outcomes.size(), 3u);
    // The hub is not built here: it answers unconfigured in its place.
    EXPECT_EQ(report.outcomes[0], (sinks::SinkOutcome{"hub", "unconfigured", "hub not configured"}));
    EXPECT_EQ(report.outcomes[1], (sinks::SinkOutcome{"push", "ok", std::nullopt}));
    EXPECT_EQ(report.outcomes[2], (sinks::SinkOutcome{"storage", "ok", std::nullopt}));
}

// The space turns into %20 and the 7 behind it stays, which reads as "%207"; the slash becomes %2F
// and the two UTF-8 bytes of the last letter are escaped one by one. A raw space would end the
// subject in the NATS protocol.
TEST(SinkDelivery, NatsSubjectEscapesEveryOtherByte) {
    EXPECT_EQ(sinks::nats::nats_subject("telemetry", "press 7/\xC3\xA4"), "telemetry.press%207%2F%C3%A4");
    EXPECT_EQ(sinks::nats::nats_subject("t", "Ab_9-z"), "t.Ab_9-z");
}

// A machine id long enough that its subject could never be published
// fails for good, and nothing goes out.
TEST(SinkDelivery, ASubjectLongerThanNatsTakesFailsForGood) {
    auto nats = std::make_shared<FakeNats>();
    const auto d = set_of({sinks::nats::NatsOutletSink::over_outlet(nats)});
    // Each space escapes to three bytes: 1400 * 3 = 4200, plus 10 for "telemetry." makes 4210.
    // Unescaped the subject would have 1410 bytes and fit, so the length has to be checked after
    // escaping.
    const auto report = deliver(d, record_of(std::string(1400, ' '), 1), kinds({sinks::SinkKind::nats}));
    EXPECT_EQ(failures_of(report),
              (Failures{{"nats", "subject of 4210 bytes is longer than the 4000 bytes NATS takes"}}));
    // The permanent mark matters to SinkNode: when every failure carries it, the record fails
    // instead of being retried forever.
    EXPECT_EQ(testing::permanent_of(report), std::vector<std::string>{"nats"});
    EXPECT_TRUE(nats->subjects.empty());
}

TEST(SinkDelivery, RefusedOutletsFailAndCount) {
    auto nats = std::make_shared<FakeNats>();
    nats->answer = sinks::OutletSend::full;
    auto mqtt = std::make_shared<FakeMqtt>();
    mqtt->topic = "plant/+/data";
    const auto d = set_of({sinks::nats::NatsOutletSink::over_outlet(nats), sinks::mqtt::MqttOutletSink::over_outlet(mqtt)});
    const auto report = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::nats, sinks::SinkKind::mqtt}));
    // The failure gives a fixed text per sink; the reason in the MQTT outlet's refusal is not part
    // of it.
    EXPECT_EQ(failures_of(report), (Failures{{"nats", "nats publish failed"}, {"mqtt", "mqtt publish failed"}}));
    EXPECT_EQ(nats->dropped.load(), 1u);
    EXPECT_EQ(mqtt->dropped.load(), 1u);
    // The subject shows that the send was tried and refused by the outlet, not stopped before it.
    EXPECT_EQ(nats->subjects, std::vector<std::string>{"telemetry.m1"});
}

TEST(SinkDelivery, FullBacklogUnderBlockIsBlockedAndFailuresKeepTargetOrder) {
    auto clickhouse = std::make_shared<sinks::SinkBacklog>("clickhouse", sinks::SinkBacklogOptions{0, 1, true});
    auto postgres = std::make_shared<sinks::SinkBacklog>("postgres", sinks::SinkBacklogOptions{0, 1, false});
    // Filled by hand, so that clickhouse has no room for the record while postgres, built with the
    // same first two options, still queues it.
    clickhouse->held = 1;
    const auto d = set_of({push_sink(start_client(settings_for("   "), nullptr)),
                           std::make_shared<sinks::sql::BacklogSink>(sinks::SinkKind::clickhouse, clickhouse),
                           std::make_shared<sinks::sql::BacklogSink>(sinks::SinkKind::postgres, postgres)});
    const auto t = kinds({sinks::SinkKind::clickhouse, sinks::SinkKind::postgres});
    auto report = deliver(d, record_of("m1", 1), t);
    EXPECT_EQ(status_of(report, "clickhouse"), "blocked");
    EXPECT_EQ(status_of(report, "postgres"), "queued");
    // "queued" counts as no failure, so the blocked sink stands alone. The push sink is in the set
    // but not selected and leaves no entry.
    EXPECT_EQ(failures_of(report), (Failures{{"clickhouse", std::string(sinks::kBacklogFullText)}}));
}

TEST(SinkDelivery, StorageThatOutlivesTheTimeoutReportsTimeout) {
    sinks::push_queue::testing::QueueFile file;
    auto store = telemetry::TelemetryStore::open((file.dir / "data.db").string(), nullptr);
    ASSERT_TRUE(store) << store.error().chain();
    // The runtime outlives the work it handed to the pool.
    asio::io_context io;
    auto local = std::make_shared<telemetry::TelemetryStore>(std::move(*store));
    std::vector<std::function<void()>> parked;
    // Work is put aside and not run, so no answer can arrive within the 50ms.
    const auto d = set_of({std::make_shared<sinks::storage::StorageSink>(
        local, [&](std::function<void()> work) { parked.push_back(std::move(work)); })});
    const auto report = deliver_on(io, d, record_of("m1", 1), kinds({sinks::SinkKind::storage}), false, 50ms);
    EXPECT_EQ(failures_of(report), (Failures{{"storage", "storage sink timed out after 50ms"}}));
    // Run inline, the insert is stored and accepted.
    const auto inline_set = set_of({std::make_shared<sinks::storage::StorageSink>(local, nullptr)});
    EXPECT_TRUE(accepted(deliver(inline_set, record_of("m1", 2), kinds({sinks::SinkKind::storage})), "storage"));
    // The abandoned insert still runs; its late answer goes nowhere.
    for (auto& work : parked) work();
    // The delivery ran `io` out of work, which leaves it stopped, and run() on a stopped context
    // returns at once. After the restart it handles whatever the late answers posted.
    io.restart();
    io.run();
}

// With the history writer the record is queued at once, never parked on the
// pool, and the shutdown's drain leaves it written.
TEST(SinkDelivery, StorageWithAHistoryWriterQueuesAndDrainWritesItOut) {
    sinks::push_queue::testing::QueueFile file;
    auto store = telemetry::TelemetryStore::open((file.dir / "data.db").string(), nullptr, {.start_writer = true});
    ASSERT_TRUE(store) << store.error().chain();
    auto local = std::make_shared<telemetry::TelemetryStore>(std::move(*store));
    std::vector<std::function<void()>> parked;
    // Kept under its own type because drain() is called on it below.
    auto sink = std::make_shared<sinks::storage::StorageSink>(
        local, [&](std::function<void()> work) { parked.push_back(std::move(work)); });
    const auto d = set_of({sink});
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(accepted(deliver(d, record_of("m1", i), kinds({sinks::SinkKind::storage})), "storage")) << i;
    EXPECT_TRUE(parked.empty());
    auto drained = sink->drain();
    ASSERT_TRUE(drained);
    // Waits for the drain to end; rows read before this could miss records that are queued but not
    // yet written.
    drained->get();
    const auto rows = local->latest_records(10);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->size(), 3u);
    // Without a writer there is nothing of the sink's own to drain.
    EXPECT_FALSE(std::make_shared<sinks::storage::StorageSink>(nullptr, nullptr)->drain());
}

TEST(PushSink, ResolvedAssetIdIsTheFirstKeyWithThePrefix) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> entries;
        std::optional<std::string> expected;
    };
    // The second case guards the end of the prefix: "line1:m10:x" begins with "line1:m1", so a
    // match that ignored the closing colon would give machine m1 the asset of m10. In the third
    // case the key is found, but its empty value counts as no asset.
    const Case cases[] = {
        {"the smaller of two keys", {{"line1:m1:a", "A1"}, {"line1:m1:b", "B1"}}, "A1"},
        {"a longer machine id is another machine", {{"line1:m10:x", "X"}}, std::nullopt},
        {"an empty asset resolves nothing", {{"line1:m1:a", ""}}, std::nullopt},
        {"no entry", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sinks::push_client::resolved_asset_id(MapMapping(c.entries), "line1", "m1"), c.expected);
    }
}

TEST(PushSink, StampsTheAssetAndStoresOnConfirmation) {
    sinks::push_queue::testing::QueueFile file;
    auto push = push_sink(start_client(settings_for("http://127.0.0.1:9"), file.open()),
                          std::make_shared<MapMapping>(std::map<std::string, std::string>{{"line1:m1:a", "A1"}}));
    const auto d = set_of({push});
    auto record = record_of("m1", 1);
    record.metadata["resolved_asset_id"] = nlohmann::json("old");
    // Waiting for the store is what makes the read below sound: the row is in the file once the
    // answer is there.
    const auto report = deliver(d, record, kinds({sinks::SinkKind::push}), true);
    EXPECT_TRUE(accepted(report, "push"));
    // Stored by the time the delivery answered, with the mapped asset in
    // place of the one the record came with.
    auto side = file.side();
    const auto payloads = side.column("SELECT payload FROM push_queue");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_NE(payloads[0].find(R"("resolved_asset_id":"A1")"), std::string::npos) << payloads[0];
    EXPECT_EQ(payloads[0].find(R"("old")"), std::string::npos) << payloads[0];
    // Handing over without waiting is accepted as well. It comes after the row count, which a
    // second row would upset.
    EXPECT_TRUE(accepted(deliver(d, record, kinds({sinks::SinkKind::push}), false), "push"));
}

// The reason for the refusal reaches the report only when the delivery waits for the store. A
// record merely handed over gets the general text, so the two modes are checked apart.
TEST(PushSink, ShutDownClientDropsWithItsReason) {
    auto client = start_client(settings_for("http://127.0.0.1:9"), nullptr);
    client->begin_shutdown();
    const auto d = set_of({push_sink(client)});
    const auto waited = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), true);
    EXPECT_EQ(failures_of(waited), (Failures{{"push", "push queue did not store the record: push queue is shut down"}}));
    const auto handed = deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), false);
    EXPECT_EQ(failures_of(handed), (Failures{{"push", "push queue rejected the record"}}));
}

TEST(PushSink, RefusalUnderBlockReadsBlockedBothWays) {
    sinks::push_queue::testing::QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    // A filler of 950 against the limit of 1000 leaves 50, too little for the record, so the queue
    // has to refuse it.
    std::vector<std::string> filler{sinks::push_queue::testing::payload_of(950)};
    // Were the filler not stored, the queue would have room and the checks below would fail for a
    // misleading reason.
    ASSERT_TRUE(queue->enqueue(filler, sinks::push_queue::PushRowKind::single, false));
    const auto d = set_of({push_sink(start_client(settings_for("http://127.0.0.1:9"), queue))});
    // Unlike after a shutdown, one text serves both modes, so a full queue reads the same whether
    // or not the delivery waits.
    const Failures blocked{{"push", std::string(sinks::push_client::kPushBlockedText)}};
    EXPECT_EQ(failures_of(deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), false)), blocked);
    EXPECT_EQ(failures_of(deliver(d, record_of("m1", 1), kinds({sinks::SinkKind::push}), true)), blocked);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sink
