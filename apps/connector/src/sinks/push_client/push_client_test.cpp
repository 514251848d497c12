#include "sinks/push_client/push_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/log_capture_test_support.hpp"
#include "sinks/push_client/backfill_queue.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "sinks/push_client/push_status.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::sinks::push_client {
namespace {

using namespace testing;
using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using push_queue::testing::QueueFile;

TEST(PushClientDelivery, StoredRecordsReachTheReceiverSignedAndInOrder) {
    LoopbackHttpServer receiver([](const SeenRequest&) { return CannedReply{200, "{}"}; });
    QueueFile file;
    auto client = start_client(settings_for(receiver.url()), file.open());
    std::vector<core::CanonicalMachineData> records{record_of("m1", 1), record_of("m2", 2), record_of("m3", 3)};
    ASSERT_TRUE(client->enqueue_push_wait(records));
    ASSERT_TRUE(wait_for([&] { return receiver.requests().size() == 3; }));
    const auto seen = receiver.requests();
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(seen[i].body, core::encode_record_json(records[i]).value());
        EXPECT_TRUE(seen[i].headers.contains("x-signature"));
        EXPECT_TRUE(seen[i].headers.contains("x-kelm-timestamp"));
    }
    ASSERT_TRUE(wait_for([&] { return client->waiting_rows() == 0; }));
    EXPECT_EQ(client->worker_state().sent_total.load(), 3u);
}

TEST(PushClientDelivery, ABacklogOfSeveralPagesGoesOutInOrderEachRowOnce) {
    // Stored before the client starts, so that the worker finds full pages
    // and reads each next one while the one before is sent.
    LoopbackHttpServer receiver([](const SeenRequest&) { return CannedReply{200, "{}"}; });
    QueueFile file;
    auto queue = file.open();
    std::vector<std::string> bodies;
    for (int i = 0; i < 250; ++i) bodies.push_back(core::encode_record_json(record_of("m1", i)).value());
    ASSERT_TRUE(queue->enqueue(bodies, push_queue::PushRowKind::single, false));
    auto client = start_client(settings_for(receiver.url()), queue);
    ASSERT_TRUE(wait_for([&] { return client->waiting_rows() == 0; }));
    const auto seen = receiver.requests();
    ASSERT_EQ(seen.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(seen[i].body, bodies[i]) << "request " << i;
    EXPECT_EQ(client->worker_state().sent_total.load(), 250u);
}

TEST(PushClientDelivery, AsyncEnqueueAnswersOnceStored) {
    QueueFile file;
    auto client = start_client(settings_for("http://127.0.0.1:9"), file.open());
    std::promise<EnqueueResult> answered;
    client->enqueue_push({record_of("m1", 1)}, [&](EnqueueResult r) { answered.set_value(std::move(r)); });
    auto result = answered.get_future().get();
    ASSERT_TRUE(result);
    auto side = file.side();
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue"), 1);
}

TEST(PushClientEnqueue, EmptyListSucceedsWithoutAMessage) {
    QueueFile file;
    auto client = start_client(settings_for("http://127.0.0.1:9"), file.open());
    EXPECT_TRUE(client->enqueue_push_wait({}));
    bool called = false;
    client->enqueue_push({}, [&](EnqueueResult r) {
        called = true;
        EXPECT_TRUE(r);
    });
    EXPECT_TRUE(called);
}

// Quota 1000 bytes under block: what is admitted, what is refused, and what
// the refusal counts, whatever the number of records in the call.
TEST(PushClientEnqueue, AdmissionAgainstTheQuota) {
    struct Case {
        const char* name;
        bool block;
        std::size_t stored_bytes;
        std::size_t records;
        std::size_t bytes_each;
        bool admitted;
    };
    const Case cases[] = {
        {"an empty queue admits a write larger than the quota", true, 0, 1, 5000, true},
        {"800 stored and 250 more is refused", true, 800, 1, 250, false},
        {"the refusal counts one per call", true, 800, 3, 150, false},
        {"200 more fits exactly", true, 800, 1, 200, true},
        {"evict_oldest never refuses", false, 800, 1, 5000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open(1000, nullptr, c.block);
        if (c.stored_bytes > 0) {
            std::vector<std::string> filler{push_queue::testing::payload_of(c.stored_bytes)};
            ASSERT_TRUE(queue->enqueue(filler, push_queue::PushRowKind::single, false));
        }
        auto client = start_client(settings_for("http://127.0.0.1:9"), queue);
        std::vector<core::CanonicalMachineData> records;
        for (std::size_t i = 0; i < c.records; ++i) records.push_back(record_of_size(c.bytes_each));
        auto result = client->enqueue_push_wait(records);
        EXPECT_EQ(result.has_value(), c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(result.error(), (EnqueueError{true, std::string(kPushBlockedText)}));
            EXPECT_EQ(queue->flow_stats().blocked_total.load(), 1u);
            EXPECT_TRUE(client->blocked_now());
        }
        // The writer lets the reservation go once its pass is over.
        EXPECT_TRUE(wait_for([&] { return queue->flow_stats().bytes_in_transit.load() == 0; }));
    }
}

TEST(PushClientEnqueue, AfterTheWriterClosedTheWorkerIsGone) {
    QueueFile file;
    auto client = start_client(settings_for("http://127.0.0.1:9"), file.open());
    std::promise<void> persisted;
    auto done = persisted.get_future();
    client->persist_in_flight(std::move(persisted));
    done.get();
    auto result = client->enqueue_push_wait({record_of("m1", 1)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "push worker is gone");
    EXPECT_FALSE(result.error().blocked);
}

TEST(PushClientHandOff, RecordsHandedOffAreStoredAndRefusalsReadAsBlocked) {
    QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    std::vector<std::string> filler{push_queue::testing::payload_of(800)};
    ASSERT_TRUE(queue->enqueue(filler, push_queue::PushRowKind::single, false));
    auto client = start_client(settings_for("http://127.0.0.1:9"), queue);
    EXPECT_FALSE(client->blocked_now());
    EXPECT_EQ(client->hand_off(record_of_size(250)), HandOff::refused);
    EXPECT_TRUE(client->blocked_now());
    EXPECT_EQ(queue->flow_stats().bytes_in_transit.load(), 0u);
    // Full: the engine is told when the worker tries again.
    const auto retry = client->full_retry_in();
    ASSERT_TRUE(retry);
    EXPECT_LE(*retry, std::chrono::seconds(60));

    EXPECT_FALSE(client->begin_shutdown());
    EXPECT_TRUE(client->begin_shutdown());
    EXPECT_EQ(client->hand_off(record_of("m1", 1)), HandOff::shut_down);
}

TEST(PushClientHandOff, WithoutAQuotaNothingIsReserved) {
    QueueFile file;
    auto queue = file.open(0, nullptr, true);
    auto client = start_client(settings_for("http://127.0.0.1:9"), queue);
    EXPECT_EQ(client->hand_off(record_of("m1", 1)), HandOff::sent);
    EXPECT_EQ(queue->flow_stats().bytes_in_transit.load(), 0u);
    ASSERT_TRUE(wait_for([&] { return queue->counters().queued.load() == 1; }));
    EXPECT_FALSE(client->blocked_now());
    EXPECT_EQ(client->full_retry_in(), std::nullopt);
}

TEST(PushClientStats, VolatileQueueReportsNothingAndWarnsAboutBatching) {
    core::test_support::LogCapture log("kelm_loom::pusher");
    auto settings = settings_for("http://127.0.0.1:9");
    settings.batch = push::BatchPushConfig{};
    settings.batch->enabled = true;
    auto client = start_client(settings, nullptr);
    EXPECT_FALSE(client->durable());
    EXPECT_EQ(client->push_queue_stats(), std::nullopt);
    EXPECT_TRUE(has_line(
        log, "connector.batch.enabled requires connector.push_queue.enabled — falling back to single-record push"));
    const auto status = push_status(*client);
    EXPECT_EQ(status.mode, "volatile");
    EXPECT_FALSE(status.batching);
    EXPECT_EQ(status.quota_bytes, push_queue::kVolatileQuotaBytes);
}

TEST(PushClientStats, DepthCountsReadyAndWaitingRowsAndAgeIsTheOldestReady) {
    QueueFile file;
    {
        auto queue = file.open();
        std::vector<std::string> ready{"a", "b", "c"};
        std::vector<std::string> waiting{"d", "e"};
        ASSERT_TRUE(queue->enqueue(ready, push_queue::PushRowKind::single, false));
        ASSERT_TRUE(queue->enqueue(waiting, push_queue::PushRowKind::single, true));
    }
    auto side = file.side();
    const std::int64_t stored_at = core::Instant::now().unix_millis() - 1500;
    side.exec("UPDATE push_queue SET enqueued_ms = " + std::to_string(stored_at));
    // A receiver that never answers keeps the rows in the queue.
    LoopbackHttpServer receiver([](const SeenRequest&) { return CannedReply{503, ""}; });
    auto settings = settings_for(receiver.url());
    settings.batch = push::BatchPushConfig{};
    settings.batch->enabled = true;
    settings.batch->flush_interval_secs = 3600;
    auto client = start_client(settings, file.open());
    const auto stats = client->push_queue_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->depth, 5u);
    ASSERT_TRUE(stats->oldest_age_secs);
    EXPECT_NEAR(*stats->oldest_age_secs, 1.5, 0.5);
}

TEST(PushClientBackfill, ChunksAreStoredAndTheCheckpointKeptInTheQueue) {
    QueueFile file;
    auto client = start_client(settings_for("http://127.0.0.1:9"), file.open(1000, nullptr, true));
    auto backfill = backfill_queue_over(client);
    ASSERT_TRUE(backfill->enqueue_push({record_of("m1", 1), record_of("m1", 2)}));
    EXPECT_EQ(backfill->depth(), 2);
    auto refused = backfill->enqueue_push({record_of_size(2000)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().blocked);
    ASSERT_TRUE(backfill->set_meta("backfill_cp2:a:b:ts", 42));
    EXPECT_EQ(backfill->get_meta("backfill_cp2:a:b:ts").value(), std::optional<std::int64_t>(42));
    EXPECT_EQ(backfill->get_meta("missing").value(), std::nullopt);
}

}  // namespace
}  // namespace kelm::sinks::push_client
