// The fan-out of one event to the sink queues, and the stream flags.
#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "siem/siem_export.hpp"

namespace kelm::siem {
namespace {

// No worker is started, so whatever `emit` queues stays there until the test pops it, which makes
// the counts exact.
SiemSinkHandle handle(std::string label, SiemStreamFlags streams, std::uint64_t capacity = 100) {
    return SiemSinkHandle{std::move(label), "webhook", std::make_shared<SiemQueue>(capacity),
                          std::make_shared<SiemSinkStats>(), streams};
}

// Empties the queue from the oldest event on. The test thread takes the worker's place as the
// single caller of `try_pop`.
std::vector<std::string> queued_ids(SiemQueue& q) {
    std::vector<std::string> ids;
    while (auto e = q.try_pop()) ids.push_back((*e)->id);
    return ids;
}

SiemEvent event(SiemStream stream) {
    return SiemEvent::create(stream, 6, "m", {});
}

// The alerts event fits neither sink. Skipping a stream happens before the push, so it does not
// count as `dropped`.
TEST(SiemEmit, EachSinkTakesOnlyItsStreams) {
    SiemExporter exporter;
    exporter.handles.push_back(handle("audit-only", {true, false, false}));
    exporter.handles.push_back(handle("logs-only", {false, false, true}));
    exporter.emit(event(SiemStream::audit));
    exporter.emit(event(SiemStream::alerts));
    EXPECT_EQ(exporter.handles[0].queue->queued(), 1u);
    EXPECT_EQ(exporter.handles[1].queue->queued(), 0u);
    EXPECT_EQ(exporter.handles[1].stats->dropped, 0u);
}

// Ten events fill the small queue and the eleventh is refused there, while the roomy one takes all
// eleven. The refused event is the new one; those already queued keep their places and order.
TEST(SiemEmit, AFullQueueDropsTheNewestForThatSinkOnly) {
    SiemExporter exporter;
    exporter.handles.push_back(handle("small", {true, true, true}, 10));
    exporter.handles.push_back(handle("roomy", {true, true, true}, 100));
    std::vector<std::string> first_ten;
    for (int i = 0; i < 10; ++i) {
        auto e = event(SiemStream::logs);
        // The id is copied first because the event is moved into `emit`.
        first_ten.push_back(e.id);
        exporter.emit(std::move(e));
    }
    auto extra = event(SiemStream::logs);
    const std::string extra_id = extra.id;
    exporter.emit(std::move(extra));
    EXPECT_EQ(exporter.handles[0].stats->dropped, 1u);
    EXPECT_EQ(queued_ids(*exporter.handles[0].queue), first_ten);
    auto roomy = queued_ids(*exporter.handles[1].queue);
    ASSERT_EQ(roomy.size(), 11u);
    EXPECT_EQ(roomy.back(), extra_id);
    EXPECT_EQ(exporter.handles[1].stats->dropped, 0u);
}

// A closed queue refuses the event even though it has free places, and the refusal shows up in
// `dropped` just as a full queue's does.
TEST(SiemEmit, AClosedQueueCountsDropped) {
    SiemExporter exporter;
    exporter.handles.push_back(handle("gone", {true, true, true}));
    exporter.handles[0].queue->close();
    exporter.emit(event(SiemStream::audit));
    EXPECT_EQ(exporter.handles[0].stats->dropped, 1u);
    EXPECT_EQ(exporter.handles[0].queue->queued(), 0u);
}

TEST(SiemEmit, NothingHappensWhileTheSlotIsEmpty) {
    // The slot and the switches belong to the process, so this test holds only while no other test
    // in the same run installs an exporter or turns a switch on.
    ASSERT_EQ(installed_siem_exporter(), nullptr);
    emit_siem_event(event(SiemStream::audit));  // must neither crash nor count
    EXPECT_FALSE(siem_audit_on());
    EXPECT_EQ(siem_log_threshold(), 0);
}

TEST(SiemEmit, SinkStreamsFromTheSwitchesAndTheSinkList) {
    struct Case {
        std::string_view yaml;
        SiemSources switches;
        SiemStreamFlags expected;
    };
    // A default `SiemSources` has all three switches on. A missing `sources` takes every stream,
    // while an empty list takes none; the fourth case lists logs but loses it to the switch.
    const Case cases[] = {
        {"{kind: webhook, url: 'http://h'}", {}, {true, true, true}},
        {"{kind: webhook, url: 'http://h', sources: [audit]}", {}, {true, false, false}},
        {"{kind: webhook, url: 'http://h', sources: []}", {}, {false, false, false}},
        {"{kind: webhook, url: 'http://h', sources: [logs, alerts]}", {true, true, false}, {false, true, false}},
        {"{kind: webhook, url: 'http://h'}", {true, false, true}, {true, false, true}},
    };
    for (const auto& c : cases) {
        auto sink = core::test_support::read_yaml<SinkConfig>(c.yaml);
        // Must stop the test here, since the next line dereferences the parsed sink.
        ASSERT_TRUE(sink) << c.yaml;
        EXPECT_EQ(sink_streams(c.switches, *sink), c.expected) << c.yaml;
    }
}

TEST(SiemEmit, LogThresholds) {
    EXPECT_EQ(log_threshold_of("error"), 3);
    EXPECT_EQ(log_threshold_of("warn"), 4);
    EXPECT_EQ(log_threshold_of("info"), 6);
    EXPECT_EQ(log_threshold_of("debug"), 7);
}

// Producers on many threads against a small queue: every event is either
// queued or counted, never lost or duplicated.
TEST(SiemEmit, ConcurrentEmittersAccountForEveryEvent) {
    SiemExporter exporter;
    exporter.handles.push_back(handle("q", {true, true, true}, 1000));
    std::vector<std::thread> threads;
    // Eight threads emit 500 events each, 4000 in all. Nothing is popped meanwhile, so exactly
    // 1000 find a place and 3000 are counted as dropped, whatever the interleaving.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) exporter.emit(event(SiemStream::logs));
        });
    }
    std::size_t popped = 0;
    // Joining comes before popping: a producer that has swapped in its node but not yet linked it
    // makes the queue look empty, which would end the loop below too early.
    for (auto& t : threads) t.join();
    while (exporter.handles[0].queue->try_pop()) ++popped;
    EXPECT_EQ(popped, 1000u);
    EXPECT_EQ(exporter.handles[0].stats->dropped, 3000u);
}

}  // namespace
}  // namespace kelm::siem
