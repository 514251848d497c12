// Batching by count, size and time, the back-off, and the shutdown drain,
// all under a clock whose deadlines and sleeps pass without waiting.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <numeric>

#include "core/instant.hpp"
#include "core/log_capture_test_support.hpp"
#include "siem/siem_test_support.hpp"
#include "siem/siem_worker.hpp"

namespace kelm::siem {
namespace {

using namespace std::chrono_literals;
using test_support::FakeClock;
using test_support::ScriptedSink;
using test_support::SinkRecord;

// The message length is what the tests steer by: the worker's size estimate is 256 plus these
// bytes, so event_of(1000) counts as 1256.
SiemEventPtr event_of(std::size_t message_bytes) {
    return std::make_shared<const SiemEvent>(
        SiemEvent::create(SiemStream::logs, 6, std::string(message_bytes, 'm'), {}));
}

// The sink and the worker hold plain references to `clock`, so a Rig has to outlive any worker run
// on it. `record` is shared because the worker takes ownership of the sink and destroys it; the
// batches must still be readable afterwards.
struct Rig {
    FakeClock clock;
    std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
    std::shared_ptr<SiemQueue> queue = std::make_shared<SiemQueue>(100000);
    std::shared_ptr<SiemSinkStats> stats = std::make_shared<SiemSinkStats>();
    SiemStopFlag stop = std::make_shared<std::atomic<bool>>(false);

    // Each call builds a new sink, but all of them write to the same record and share the queue,
    // counters and stop flag.
    SiemWorkerInputs inputs(BatchConfig batch = {}, RetryConfig retry = {}) {
        return SiemWorkerInputs{"sink-1", std::make_unique<ScriptedSink>(record, clock), queue, stats, batch, retry,
                                stop, &clock};
    }
};

TEST(SiemWorker, BatchesCloseByCountSizeOrDeadline) {
    struct Case {
        std::string_view name;
        std::vector<std::size_t> messages;  // bytes of each queued event's message
        BatchConfig batch;
        // The time is the fake clock's distance from its start, which moves only when a deadline
        // passes or a sleep ends; 0ms therefore means the batch closed without waiting.
        std::vector<std::pair<std::size_t, std::chrono::milliseconds>> expected;  // size, sent at
    };
    // The first 100 fill the default count limit at 0ms. The last one opens a new batch, finds the
    // queue empty and leaves when its 5 s deadline passes.
    std::vector<std::size_t> hundred_and_one(101, 10);
    const std::chrono::milliseconds century{static_cast<std::int64_t>(core::kCenturyMs)};
    // Each of these counts 1256, so 796 come to 999,776 and stay under the 1,000,000 limit, while
    // the 797th brings 1,001,032 and closes the batch. The 798th is left to wait for its own
    // deadline.
    std::vector<std::size_t> steady(798, 1000);
    const Case cases[] = {
        {"100 at once, the 101st waits", hundred_and_one, {}, {{100, 0ms}, {1, 5000ms}}},
        {"one alone waits the flush interval", {10}, {}, {{1, 5000ms}}},
        {"a 1,000,000-byte message goes alone at once", {1000000, 10}, {}, {{1, 0ms}, {1, 5000ms}}},
        {"the byte estimate closes at 797", steady, {1000, 1000000, 5}, {{797, 0ms}, {1, 5000ms}}},
        // "Flush only by size": held to a century rather than wrapped into
        // a deadline already past.
        {"a flush of 2^64-1 seconds", {10}, {100, 1000000, ~std::uint64_t{0}}, {{1, century}}},
        {"a flush of 10^10 seconds", {10}, {100, 1000000, 10'000'000'000}, {{1, century}}},
        {"the count closes first by default",
         steady,
         {},
         {{100, 0ms}, {100, 0ms}, {100, 0ms}, {100, 0ms}, {100, 0ms}, {100, 0ms}, {100, 0ms}, {98, 5000ms}}},
    };
    for (const auto& c : cases) {
        // A new rig per case starts the clock at zero again, which lets the expected times be
        // absolute.
        Rig rig;
        for (auto bytes : c.messages) ASSERT_TRUE(rig.queue->try_push(event_of(bytes)));
        const std::size_t total = c.messages.size();
        // Once everything is delivered the producers go, which ends the worker.
        rig.record->after_send = [&](std::size_t seen) {
            // Closing only after the last event is delivered matters both ways. An earlier close
            // would end the last collection at once, at 0ms instead of at its deadline. With no
            // close, the idle worker would wait without a deadline, which the fake clock passes on
            // to the real doorbell, and the test would hang.
            if (seen == total) rig.queue->close();
        };
        run_siem_worker(rig.inputs(c.batch));
        std::vector<std::pair<std::size_t, std::chrono::milliseconds>> got;
        for (const auto& b : rig.record->batches) got.emplace_back(b.ids.size(), b.at);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(rig.stats->sent, total) << c.name;
        EXPECT_EQ(rig.stats->batches, c.expected.size()) << c.name;
    }
}

TEST(SiemWorker, RetriesDoubleTheDelayUpToTheLimit) {
    struct Case {
        std::string_view name;
        std::vector<std::optional<SiemSendError>> answers;
        RetryConfig retry;
        std::vector<std::chrono::milliseconds> sleeps;
        // `sent` and `failed` count events, while `retried` counts repeated attempts: a batch of
        // three given up after six attempts gives 3 failed and 5 retried.
        std::uint64_t sent, failed, retried;
        std::optional<std::string> last_error;
        std::vector<std::string> log;
    };
    const auto busy = SiemSendError::retryable("HTTP 503 Service Unavailable: (empty body)");
    const auto refused = SiemSendError::permanent("HTTP 400 Bad Request: no");
    // Six failing attempts make five sleeps, because the last attempt gives up before sleeping.
    // With a cap of 1500 the delay goes 500, 1000, then 1500: 1000 is already over half the cap,
    // so it jumps to the cap instead of doubling.
    const Case cases[] = {
        {"six attempts, then given up",
         std::vector<std::optional<SiemSendError>>(6, busy),
         {},
         {500ms, 1000ms, 2000ms, 4000ms, 8000ms},
         0,
         3,
         5,
         busy.text,
         {"warning: SIEM sink 'sink-1': 3 event(s) dropped after 6 attempt(s): HTTP 503 Service Unavailable: (empty "
          "body)"}},
        {"capped by max_ms",
         std::vector<std::optional<SiemSendError>>(6, busy),
         {6, 500, 1500},
         {500ms, 1000ms, 1500ms, 1500ms, 1500ms},
         0,
         3,
         5,
         busy.text,
         {"warning: SIEM sink 'sink-1': 3 event(s) dropped after 6 attempt(s): HTTP 503 Service Unavailable: (empty "
          "body)"}},
        {"permanent: once",
         {refused},
         {},
         {},
         0,
         3,
         0,
         refused.text,
         {"warning: SIEM sink 'sink-1': 3 event(s) dropped, not retryable: HTTP 400 Bad Request: no"}},
        {"a success after failures clears the error", {busy, busy}, {}, {500ms, 1000ms}, 3, 0, 2, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        Rig rig;
        // Answers are taken from the front, one per send, and an exhausted script means success;
        // two `busy` entries thus make the third attempt succeed.
        rig.record->answers.assign(c.answers.begin(), c.answers.end());
        core::test_support::LogCapture log("kelm_loom::siem");
        std::vector<SiemEventPtr> batch = {event_of(1), event_of(1), event_of(1)};
        // The temporary inputs own the sink and live until the end of this full expression, so the
        // reference stays valid through all the attempts.
        send_with_retry(*rig.inputs().sink, batch, "sink-1", *rig.stats, c.retry, rig.clock);
        EXPECT_EQ(rig.clock.sleeps(), c.sleeps) << c.name;
        EXPECT_EQ(rig.stats->sent, c.sent) << c.name;
        EXPECT_EQ(rig.stats->failed, c.failed) << c.name;
        EXPECT_EQ(rig.stats->retried, c.retried) << c.name;
        EXPECT_EQ(rig.stats->last_error(), c.last_error) << c.name;
        // The fake wall clock starts far above zero, so a nonzero value here can only come from a
        // successful delivery.
        EXPECT_EQ(rig.stats->last_ok_at != 0, c.sent != 0) << c.name;
        EXPECT_EQ(log.lines(), c.log) << c.name;
    }
}

TEST(SiemWorker, ShutdownDrainsTheQueueInChunksInOrder) {
    Rig rig;
    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) {
        auto e = event_of(10);
        ids.push_back(e->id);
        ASSERT_TRUE(rig.queue->try_push(e));
    }
    // Set before the worker starts, so its first pass sees the stop before it pops anything and
    // the whole queue goes through the drain.
    rig.stop->store(true);
    run_siem_worker(rig.inputs());
    std::vector<std::string> sent;
    std::vector<std::size_t> sizes;
    for (const auto& b : rig.record->batches) {
        sizes.push_back(b.ids.size());
        sent.insert(sent.end(), b.ids.begin(), b.ids.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(sent, ids);
    EXPECT_TRUE(rig.queue->closed());
}

// The drain at the stop cuts its batches by bytes as a running worker does:
// a collector refusing bodies over its limit would refuse the whole backlog.
TEST(SiemWorker, ShutdownDrainCutsBatchesByBytesToo) {
    // Both paths should cut alike: at 1256 per event, 79 come to 99,224 and the 80th reaches
    // 100,480, over the 100,000 limit. The count limit of 1000 is out of reach, so only the bytes
    // can close a batch.
    for (const bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first ? "drained at the stop" : "collected while running");
        Rig rig;
        for (int i = 0; i < 800; ++i) ASSERT_TRUE(rig.queue->try_push(event_of(1000)));
        if (stop_first) {
            rig.stop->store(true);
        } else {
            // A closed queue still hands out what it holds; the worker collects all 800 and then
            // returns instead of waiting for more.
            rig.queue->close();
        }
        run_siem_worker(rig.inputs({1000, 100000, 5}));
        std::vector<std::size_t> sizes;
        for (const auto& b : rig.record->batches) sizes.push_back(b.ids.size());
        ASSERT_GE(sizes.size(), 2u);
        // Message bytes alone would allow 100 events per batch, so a smaller number shows that the
        // fixed 256 per event is counted too.
        EXPECT_LT(sizes.front(), 100u);
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 800u);
        EXPECT_EQ(sizes.front(), sizes[1]);
    }
}

// A stop while a batch is collecting: the batch and everything queued go
// out in chunks of the event limit, without waiting for the deadline.
TEST(SiemWorker, StopWhileCollectingDrainsInChunks) {
    Rig rig;
    std::vector<std::string> ids;
    // A failed ASSERT in here leaves only the lambda, not the test; the comparison of ids at the
    // end still runs.
    auto push = [&] {
        auto e = event_of(10);
        ids.push_back(e->id);
        ASSERT_TRUE(rig.queue->try_push(e));
    };
    push();
    // Runs on the worker's own thread once it has taken the first event and found the queue empty,
    // which places the stop exactly in the middle of a collection without a second thread.
    rig.clock.on_deadline_wait = [&] {
        for (int i = 0; i < 150; ++i) push();
        rig.stop->store(true);
        // The changed bell value makes the fake wait return without moving time to the deadline,
        // hence the 0ms expected for every batch.
        rig.queue->doorbell().ring();
    };
    run_siem_worker(rig.inputs());
    std::vector<std::string> sent;
    std::vector<std::size_t> sizes;
    for (const auto& b : rig.record->batches) {
        sizes.push_back(b.ids.size());
        sent.insert(sent.end(), b.ids.begin(), b.ids.end());
        EXPECT_EQ(b.at, 0ms);
    }
    // The one event already collected goes ahead of the 150 drained ones, 151 in all.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 51}));
    EXPECT_EQ(sent, ids);
}

// An event emitted while the shutdown sends the last batches is either among
// them or refused, so the emitter counts it dropped; never accepted and lost.
TEST(SiemWorker, EventsEmittedDuringTheShutdownSendAreSentOrRefused) {
    Rig rig;
    ASSERT_TRUE(rig.queue->try_push(event_of(10)));
    auto late = event_of(10);
    bool accepted = false;
    // Called from inside the shutdown's send, after the worker has closed and drained the queue,
    // so a push accepted here would have nobody left to deliver it.
    rig.record->after_send = [&](std::size_t) { accepted = rig.queue->try_push(late); };
    rig.stop->store(true);
    run_siem_worker(rig.inputs());
    bool sent = false;
    for (const auto& b : rig.record->batches) sent |= std::ranges::count(b.ids, late->id) != 0;
    EXPECT_EQ(sent, accepted) << "accepted " << accepted;
    EXPECT_FALSE(rig.queue->try_push(event_of(10)));
}

// A worker asleep on an empty queue wakes for the stop and for new events.
TEST(SiemWorker, WakesForEventsAndForTheStop) {
    Rig rig;
    // The sink is held by a unique_ptr, so the inputs are moved into the thread; `mutable` lets
    // the lambda move them on. A count limit of 1 closes each batch at its first event, so the
    // worker goes straight back to its idle wait.
    std::thread worker([inputs = rig.inputs({1, 1024, 5})]() mutable { run_siem_worker(std::move(inputs)); });
    rig.queue->try_push(event_of(10));
    rig.record->wait_for_batches(1);
    rig.stop->store(true);
    // The flag must be set before the ring. The worker reads the bell value before it checks the
    // flag, so a ring after the store is either noticed by the wait or preceded by a check that
    // sees the stop. The other way round it could wake, find no stop and sleep on.
    rig.queue->doorbell().ring();
    worker.join();
    EXPECT_EQ(rig.stats->sent, 1u);
    EXPECT_TRUE(rig.queue->closed());
}

TEST(SiemWorker, DrainTakesWhatIsWaitingAndFreesItsPlaces) {
    SiemQueue queue(10);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.try_push(event_of(1)));
    EXPECT_FALSE(queue.try_push(event_of(1)));
    // Starts with one event to show that the drain appends: 1 + 10 gives 11. The queue is still
    // open, so the drain returns at the first empty pop.
    std::vector<SiemEventPtr> pending = {event_of(1)};
    drain_siem_queue(queue, pending);
    EXPECT_EQ(pending.size(), 11u);
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_TRUE(queue.try_push(event_of(1)));
}

}  // namespace
}  // namespace kelm::siem
