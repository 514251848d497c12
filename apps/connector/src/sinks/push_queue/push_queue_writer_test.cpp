// The writer thread: passes of at most 2000 rows, one transaction each,
// answers to producers on every road (poll thread, callback, acknowledgement,
// coroutine), failed writes, evictions, batching and flushes, closing, and
// rows surviving a crash of the process.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/alert.hpp"
#include "core/health_counters.hpp"
#include "core/log_capture_test_support.hpp"
#include "sinks/push_queue/push_queue_log.hpp"
#include "sinks/push_queue/push_queue_test_support.hpp"
#include "sinks/push_queue/push_queue_writer.hpp"

namespace kelm::sinks::push_queue {
namespace {

using namespace std::chrono_literals;
using testing::counted;
using testing::counters_of;
using testing::payload_of;
using testing::QueueFile;

// Caps the waits that take a timeout, so that a stuck writer fails a test instead of hanging it.
// `store_wait` and `flush_wait` take none and are not covered.
constexpr auto kPatience = 20s;

// The tag tells producers apart in the table and the index shows order: `rows_of(2, "a")` gives
// `{"a":0}` and `{"a":1}`. A one-digit row with the default tag is 7 bytes long, a size the fill
// test relies on.
std::vector<std::string> rows_of(std::size_t n, const std::string& tag = "r") {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("{\"" + tag + "\":" + std::to_string(i) + "}");
    return out;
}

// What the hooks saw, pass by pass.
struct HookLog {
    // Guards the fields below: the hooks fill them on the writer thread while a test may be
    // reading them on its own.
    std::mutex mu;
    // One entry per `wake_sender` call, holding the ready-row count at that moment, so growth
    // between entries shows what a pass stored.
    std::vector<std::int64_t> queued_at_wake;
    std::vector<QueueFill> fills;
    std::vector<bool> batching_forced;
    std::vector<std::string> events;
    int releases = 0;

    void event(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    std::size_t fill_count() {
        std::lock_guard lock(mu);
        return fills.size();
    }
};

// The hooks keep references to `log` and `queue`, so both must outlive the writer; callers declare
// them before it.
PushWriterHooks recording_hooks(HookLog& log, PushQueue& queue) {
    PushWriterHooks hooks;
    hooks.wake_sender = [&log, &queue] {
        std::lock_guard lock(log.mu);
        log.queued_at_wake.push_back(queue.counters().queued.load());
    };
    hooks.report_fill = [&log](const QueueFill& fill) {
        std::lock_guard lock(log.mu);
        log.fills.push_back(fill);
    };
    return hooks;
}

TEST(PushQueueWriter, PassesTakeUpToTwoThousandRowsWithoutSplittingAMessage) {
    struct Case {
        const char* name;
        std::vector<std::size_t> messages;  // rows per message
        std::vector<std::int64_t> queued_after_each_pass;
    };
    // Traced for the last case: 1500 rows leave the pass below 2000, so the message of 800 is
    // still taken and the pass ends at 2300; the 100 left over bring the second pass to 2400. In
    // the first case 20 messages fill a pass, and the last ten make up the third.
    const std::vector<Case> cases = {
        {"50 messages of 100 rows", std::vector<std::size_t>(50, 100), {2000, 4000, 5000}},
        {"one message of 3000 rows", {3000}, {3000}},
        {"the message that crosses 2000 is taken whole", {1500, 800, 100}, {2300, 2400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open();
        HookLog log;
        {
            // The one-hour interval keeps timed passes out of the test, so the passes come from
            // requests and from the close alone.
            PushQueueWriter writer(queue, recording_hooks(log, *queue), {.interval = 1h});
            // Sent while the writer is not running yet, as when it is busy.
            for (auto n : c.messages) {
                // `hand_off` takes the rows by reference, because a refused send leaves them with
                // the caller, so they need a named variable.
                auto rows = rows_of(n);
                ASSERT_EQ(writer.hand_off(rows), SendStatus::sent);
            }
            writer.start();
            // Closing straight after the start must not cost a row: the backlog is stored before
            // the writer ends.
            writer.close();
            ASSERT_TRUE(writer.wait_finished(kPatience));
            // Counts only passes that wrote something, so the expected figure is the number of
            // entries in the case.
            EXPECT_EQ(writer.stats().write_transactions, c.queued_after_each_pass.size());
        }
        // Passes without a write (the last, after the close) leave the count as it was.
        auto after_writes = log.queued_at_wake;
        // Collapses equal neighbours: 2000, 4000, 5000, 5000 becomes three entries. The writer has
        // been destroyed by now, so the log is read without its lock.
        after_writes.erase(std::unique(after_writes.begin(), after_writes.end()), after_writes.end());
        EXPECT_EQ(after_writes, c.queued_after_each_pass);
    }
}

TEST(PushQueueWriter, ManyProducersShareFewTransactions) {
    QueueFile file;
    auto queue = file.open();
    HookLog log;
    PushQueueWriter writer(queue, recording_hooks(log, *queue), {.interval = 1h});
    constexpr int kProducers = 8;
    constexpr int kEach = 500;
    std::atomic<int> stored{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // The 4000 requests stay under the default channel capacity of 8192, so none has
                // to wait for room and the tickets can be ignored.
                writer.async_store(rows_of(1, "p" + std::to_string(p) + "-" + std::to_string(i)), 0,
                                   [&](Result<void> r) { (r ? stored : failed).fetch_add(1); });
            }
        });
    }
    // With the producers joined before the start, the whole load is in the channel when the first
    // pass looks. Starting earlier would make the number of transactions depend on timing.
    for (auto& t : producers) t.join();
    writer.start();
    // The flush is sent after all the stores and answered at the end of its pass, so the callbacks
    // have run by the time the counts are read.
    ASSERT_TRUE(writer.flush_wait());
    EXPECT_EQ(stored.load(), kProducers * kEach);
    EXPECT_EQ(failed.load(), 0);
    // 4000 one-row messages: two passes of 2000.
    EXPECT_EQ(writer.stats().write_transactions, 2u);
    EXPECT_EQ(writer.stats().rows_stored, 4000u);
    auto side = file.side();
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue"), kProducers * kEach);
    // Each producer's rows keep their order.
    for (int p = 0; p < kProducers; ++p) {
        // The dash after the number ends the producer's name in the pattern. How the producers
        // interleave is left open; only the order within one producer is checked, by row id.
        const auto payloads = side.column("SELECT payload FROM push_queue WHERE payload LIKE '{\"p" +
                                          std::to_string(p) + "-%' ORDER BY id");
        // Stops here on a wrong count, because the loop below indexes `kEach` entries.
        ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(payloads[i], "{\"p" + std::to_string(p) + "-" + std::to_string(i) + "\":0}");
    }
}

TEST(PushQueueWriter, EveryProducerRoadGetsItsAnswer) {
    QueueFile file;
    auto queue = file.open();
    // The coroutine's context outlives the writer: the writer thread may
    // still be inside its post to the context when the coroutine has
    // already resumed, so the context goes only once that thread is joined.
    boost::asio::io_context io;
    PushQueueWriter writer(queue, {}, {.interval = 1h});
    writer.start();

    // A poll thread waits.
    EXPECT_TRUE(writer.store_wait(rows_of(2, "wait")));

    // A frame's acknowledgement settles once the row is stored.
    auto [ack, receiver] = core::Ack::create();
    writer.store_with_ack(rows_of(1, "ack"), 0, std::move(ack));
    auto verdict = receiver.wait_for(kPatience);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Done);

    // A coroutine resumes on its own executor, never on the writer thread.
    auto work = boost::asio::make_work_guard(io);
    // `io.run()` is called on this same thread further down, so this is the id the resumed
    // coroutine must see.
    const auto io_thread = std::this_thread::get_id();
    std::promise<std::pair<bool, bool>> seen;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto executor = co_await boost::asio::this_coro::executor;
            // Turns the callback interface into something a coroutine can await: the lambda
            // receives the handler that resumes the coroutine and passes it on inside the store
            // callback.
            const Result<void> r =
                co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<void>)>(
                    [&writer, executor](auto handler) {
                        // The handler is moved into the callback, which may therefore not be
                        // copyable; `StoreCallback` is a move-only function type and accepts that.
                        writer.async_store(
                            rows_of(1, "coro"), 0, [executor, h = std::move(handler)](Result<void> stored) mutable {
                                // The callback runs on the writer thread. Calling the handler
                                // there would resume the coroutine on that thread and hold up the
                                // writer, so it is posted to the coroutine's executor.
                                boost::asio::post(executor,
                                                  [h = std::move(h), stored]() mutable { std::move(h)(stored); });
                            });
                    },
                    boost::asio::use_awaitable);
            seen.set_value({r.has_value(), std::this_thread::get_id() == io_thread});
            work.reset();
        },
        boost::asio::detached);
    io.run();
    const auto [ok, on_own_thread] = seen.get_future().get();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(on_own_thread);

    auto side = file.side();
    // Two rows from the poll thread, one from the acknowledged frame and one from the coroutine.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue"), 4);
}

TEST(PushQueueWriter, FailedWriteLosesTheRowsAndSaysSo) {
    QueueFile file;
    auto queue = file.open();
    // The trigger is part of the database schema, so it also applies to the queue's own
    // connection. It makes each insert fail with a fixed text that can be followed through the
    // answer, the log and the alert.
    file.side().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON push_queue BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    struct Alerts : core::AlertSink {
        std::mutex mu;
        std::vector<core::Alert> got;
        void take(core::Alert alert) override {
            std::lock_guard lock(mu);
            got.push_back(std::move(alert));
        }
    };
    auto alerts = std::make_shared<Alerts>();
    core::install_alert_sink(alerts);
    core::test_support::LogCapture log(kPushLogTarget);
    // The counter is shared beyond this test's writers, so only the difference is checked.
    const auto dropped_before = core::health_counters().get(core::HealthCounter::push_dropped_total);

    // Stands for the reservations of the two hand-offs below, 10 and 20 bytes. It must be back at
    // 0 at the end, which shows that a failed write gives its reservation back too.
    queue->flow_stats().bytes_in_transit = 30;
    {
        // The first lost record raises the alert.
        PushQueueWriter writer(queue, {}, {.interval = 1h});
        auto first = rows_of(1);
        ASSERT_EQ(writer.hand_off(first, 10), SendStatus::sent);
        writer.start();
        writer.close();
        ASSERT_TRUE(writer.wait_finished(kPatience));
        EXPECT_EQ(writer.dropped_total(), 1u);
    }
    {
        // Three rows in one pass, one producer asking for an answer.
        PushQueueWriter writer(queue, {}, {.interval = 1h});
        auto handed = rows_of(2);
        ASSERT_EQ(writer.hand_off(handed, 20), SendStatus::sent);
        std::promise<Result<void>> answer;
        // The only producer here that learns of the failure directly; the two rows handed off
        // above have no reply, and their loss shows in the count and the log.
        writer.async_store(rows_of(1), 0, [&](Result<void> r) { answer.set_value(std::move(r)); });
        writer.start();
        auto r = answer.get_future().get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Failed to insert into push_queue: disk says no");
        writer.close();
        ASSERT_TRUE(writer.wait_finished(kPatience));
        // The pass is one transaction, so the failure takes the two handed-off rows along with the
        // answered one. This writer's count began at 0 and does not include the earlier loss.
        EXPECT_EQ(writer.dropped_total(), 3u);
    }
    // Takes the sink out again so that alerts raised by later tests do not land in it.
    core::install_alert_sink(nullptr);

    EXPECT_EQ(queue->flow_stats().bytes_in_transit.load(), 0u);
    // Four records were lost, 1 and then 3, yet the counter moves by 2: it goes up once for each
    // failed pass, unlike `dropped_total()`, which counts records.
    EXPECT_EQ(core::health_counters().get(core::HealthCounter::push_dropped_total) - dropped_before, 2u);
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
        if (line.starts_with("error: ")) errors.push_back(line);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "error: Push queue write failed (Failed to insert into push_queue: disk says no); 1 "
                          "record(s) lost",
                          "error: Push queue write failed (Failed to insert into push_queue: disk says no); 3 "
                          "record(s) lost"}));
    // Each writer counts its own losses: the first's one record and the
    // second's first pass of three each raise the first record's alert.
    ASSERT_EQ(alerts->got.size(), 2u);
    for (const auto& alert : alerts->got) {
        EXPECT_EQ(alert.kind, "record_loss");
        EXPECT_EQ(alert.title, "push queue: records are being lost");
        EXPECT_EQ(alert.message,
                  "the local queue write failed: Failed to insert into push_queue: disk says no (1 lost so far).");
    }
    auto side = file.side();
    // The queue's own counters must still agree with what the table holds after the failed
    // inserts; a counter raised for a row that was rolled back would show here.
    EXPECT_EQ(counters_of(*queue), counted(side));
}

TEST(PushQueueWriter, EvictionIsReportedOnceWithItsCount) {
    QueueFile file;
    // Twelve payloads of 100 bytes fill the quota of 1200 exactly, without an eviction so far.
    auto queue = file.open(1200);
    for (int i = 0; i < 12; ++i) {
        const std::vector<std::string> row{payload_of(100)};
        ASSERT_TRUE(queue->enqueue(row, PushRowKind::single, false));
    }
    HookLog hooks_seen;
    core::test_support::LogCapture log(kPushLogTarget);
    const auto gaps_before = core::health_counters().get(core::HealthCounter::queue_gaps_total);
    {
        PushQueueWriter writer(queue, recording_hooks(hooks_seen, *queue), {.interval = 1h});
        writer.start();
        // This record needs the whole quota by itself, so all twelve older ones have to go. It
        // fits exactly, which is why the fill ends at 1200 of 1200.
        EXPECT_TRUE(writer.store_wait({payload_of(1200, 'n')}));
    }
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"warning: Push queue over quota: evicted 12 oldest payload(s) — data gap reported"}));
    EXPECT_EQ(queue->flow_stats().evicted_total.load(), 12u);
    EXPECT_EQ(core::health_counters().get(core::HealthCounter::queue_gaps_total) - gaps_before, 12u);
    // The report of that pass carries the evictions; the next starts again at 0.
    std::lock_guard lock(hooks_seen.mu);
    ASSERT_GE(hooks_seen.fills.size(), 1u);
    std::vector<std::uint64_t> lost;
    for (const auto& f : hooks_seen.fills) lost.push_back(f.lost_or_refused);
    EXPECT_NE(std::find(lost.begin(), lost.end(), 12u), lost.end());
    // A count carried into a later report would appear twice and make the capacity watch see the
    // same loss again.
    EXPECT_EQ(std::count(lost.begin(), lost.end(), 12u), 1);
    EXPECT_EQ(hooks_seen.fills.back().used_bytes, 1200u);
    EXPECT_EQ(hooks_seen.fills.back().quota_bytes, 1200u);
}

// Batching hooks that seal every waiting record into one envelope when forced.
PushWriterHooks batching_hooks(HookLog& log, bool enabled) {
    PushWriterHooks hooks;
    hooks.batching_enabled = [enabled] { return enabled; };
    hooks.batching_step = [&log](PushQueue& queue, std::optional<WaitStart>& first_pending_at, bool force) {
        {
            // Held only for this block: `log.event` below locks the same mutex, which is not
            // recursive, so keeping it would deadlock.
            std::lock_guard lock(log.mu);
            log.batching_forced.push_back(force);
        }
        // Leaves records waiting on ordinary passes, so that a test can see them pending and knows
        // that only a flush or the close seals them.
        if (!force) return;
        // The callback packs the records it is given into a single envelope whose payload is just
        // their number, so ten waiting records end as one ready row.
        auto sealed = queue.seal_batch(
            [](std::span<const std::string> records, const NextSequence&) {
                return std::optional<std::vector<BatchEnvelope>>(std::vector<BatchEnvelope>{
                    {PushRowKind::hmac_batch, "{\"records\":" + std::to_string(records.size()) + "}"}});
            },
            100);
        log.event("sealed " + std::to_string(sealed.value().taken) + (first_pending_at ? " (waiting since set)" : ""));
        // The writer keeps this value across passes. With nothing left waiting, an old start time
        // would make the next record look as if it had waited since then.
        first_pending_at.reset();
    };
    hooks.release_step = [&log](PushQueue& queue, std::optional<WaitStart>& first_pending_at) {
        log.event("released " + std::to_string(queue.release_pending().value()));
        first_pending_at.reset();
    };
    return hooks;
}

TEST(PushQueueWriter, FlushCutsTheBatchBeforeItIsAnswered) {
    QueueFile file;
    auto queue = file.open();
    HookLog log;
    PushQueueWriter writer(queue, batching_hooks(log, true), {.interval = 1h});
    writer.start();
    ASSERT_TRUE(writer.store_wait(rows_of(10)));
    EXPECT_EQ(queue->counters().pending.load(), 10);
    // Sent before the blocking flush, so its answer is in the log once `flush_wait` returns.
    writer.async_flush([&](Result<void> r) { log.event(r ? "flush answered" : "flush failed"); });
    ASSERT_TRUE(writer.flush_wait());
    EXPECT_EQ(queue->counters().pending.load(), 0);
    EXPECT_EQ(queue->counters().queued.load(), 1);
    // Declared after the writer, so it is released before the writer's destructor runs the final
    // pass, whose hooks need this mutex.
    std::lock_guard lock(log.mu);
    // A lower bound, because the second flush may get a pass of its own and add another event;
    // only the first two entries have a fixed order.
    ASSERT_GE(log.events.size(), 2u);
    EXPECT_EQ(log.events[0], "sealed 10 (waiting since set)");
    EXPECT_EQ(log.events[1], "flush answered");
    EXPECT_FALSE(log.batching_forced.at(0));  // the write's own pass
}

TEST(PushQueueWriter, ClosingSealsWaitingRecordsThenFinishes) {
    QueueFile file;
    auto queue = file.open();
    HookLog log;
    PushQueueWriter writer(queue, batching_hooks(log, true), {.interval = 1h});
    auto rows = rows_of(5);
    ASSERT_EQ(writer.hand_off(rows), SendStatus::sent);
    writer.start();
    writer.close();
    ASSERT_TRUE(writer.wait_finished(kPatience));
    EXPECT_TRUE(writer.finished());
    EXPECT_EQ(queue->counters().pending.load(), 0);
    EXPECT_EQ(queue->counters().queued.load(), 1);
    std::lock_guard lock(log.mu);
    // The close forces the batching step; otherwise the five records would stay pending with no
    // later pass to seal them.
    EXPECT_EQ(log.batching_forced.back(), true);

    // Nothing is taken any more.
    auto late = rows_of(1);
    EXPECT_EQ(writer.hand_off(late), SendStatus::closed);
    // A refused hand-off leaves the rows in the caller's vector, so the producer can still decide
    // what to do with them.
    EXPECT_EQ(late.size(), 1u);
}

TEST(PushQueueWriter, WhatWaitsForABatchDependsOnTheQueueAndTheSettings) {
    struct Case {
        const char* name;
        bool durable;
        bool batch_enabled;
        // After a flush: rows ready to send.
        std::int64_t queued_after;
        std::vector<std::string> events;
    };
    // Each case starts with two waiting records and stores one more. With batching the new one
    // waits too and all three become one envelope. Without it the new one is ready at once and the
    // two are released beside it, giving 2 + 1 = 3.
    const std::vector<Case> cases = {
        {"durable with batching: the new record joins the waiting ones in one envelope",
         true,
         true,
         1,
         {"sealed 3 (waiting since set)"}},
        {"batching off: waiting records are released as single pushes", true, false, 3, {"released 2"}},
        {"the in-memory queue never batches", false, true, 3, {"released 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        std::shared_ptr<PushQueue> queue;
        if (c.durable) {
            queue = file.open();
        } else {
            queue = open_volatile_push_queue();
        }
        // Two records left waiting by an earlier run.
        ASSERT_TRUE(queue->enqueue(rows_of(2), PushRowKind::single, true));
        HookLog log;
        {
            PushQueueWriter writer(queue, batching_hooks(log, c.batch_enabled), {.interval = 1h});
            writer.start();
            ASSERT_TRUE(writer.store_wait(rows_of(1, "new")));
            // Answered at the end of the pass: the release step has run.
            ASSERT_TRUE(writer.flush_wait());
            EXPECT_EQ(queue->counters().pending.load(), 0);
            EXPECT_EQ(queue->counters().queued.load(), c.queued_after);
            std::lock_guard lock(log.mu);
            // Compares the whole list, so a needless second release, which would log "released 0",
            // fails the case as well.
            EXPECT_EQ(log.events, c.events);
        }
    }
}

TEST(PushQueueWriter, IdleWriterStillRunsPassesAndReportsTheFill) {
    QueueFile file;
    auto queue = file.open(4000, nullptr, true);
    ASSERT_TRUE(queue->enqueue(rows_of(1), PushRowKind::single, false));
    // Set by hand as if two records had been lost earlier. The first report must carry the 2 and
    // reset it, so the second shows 0.
    queue->flow_stats().refused_or_evicted_since_report = 2;
    HookLog log;
    // No request is ever sent here, so the short interval alone drives the passes that the loop
    // below waits for.
    PushQueueWriter writer(queue, recording_hooks(log, *queue), {.interval = 20ms});
    writer.start();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (log.fill_count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Ends the test if the deadline passed, before the entries are indexed.
    ASSERT_GE(log.fill_count(), 3u);
    // Needed even for reading: the writer is still running passes that append to these vectors.
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.fills[0].used_bytes, 7u);
    EXPECT_EQ(log.fills[0].quota_bytes, 4000u);
    EXPECT_TRUE(log.fills[0].blocking);
    EXPECT_EQ(log.fills[0].lost_or_refused, 2u);
    EXPECT_EQ(log.fills[1].lost_or_refused, 0u);
    // Ready rows wake the sender on every pass.
    EXPECT_GE(log.queued_at_wake.size(), 3u);
}

// A request taken back out of a full channel makes room: a producer waiting
// for it goes in and is stored, withdrawn rows are not.
TEST(PushQueueWriter, AWithdrawnRequestLetsAWaitingProducerIn) {
    QueueFile file;
    auto queue = file.open();
    // With room for one request, the first store fills the channel and the next producer has to
    // wait.
    PushQueueWriter writer(queue, {}, {.channel_capacity = 1, .interval = 1h});
    std::promise<Result<void>> withdrawn_answer;
    const auto ticket =
        writer.async_store(rows_of(1, "withdrawn"), 0, [&](Result<void> r) { withdrawn_answer.set_value(r); });
    ASSERT_NE(ticket, 0u);
    // Needs its own thread, since `store_wait` blocks until the writer runs. Whether it arrives
    // before or after the withdrawal does not matter: it either waits for the freed place or finds
    // it free.
    auto waiting = std::async(std::launch::async, [&] { return writer.store_wait(rows_of(1, "waiting")); });
    // The writer has not started and cannot have taken the request, so the withdrawal must
    // succeed.
    EXPECT_TRUE(writer.withdraw(ticket));
    EXPECT_FALSE(withdrawn_answer.get_future().get());
    writer.start();
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(file.side().column("SELECT payload FROM push_queue"),
              (std::vector<std::string>{rows_of(1, "waiting")[0]}));
}

TEST(PushQueueWriter, ProducersOfAFullOrClosedChannel) {
    QueueFile file;
    auto queue = file.open();
    std::vector<std::string> order;
    std::mutex order_mu;
    auto note = [&](std::string what) {
        // Copies `what`, since the parameter is gone when the callback runs, but refers to `order`
        // and its mutex, which therefore live outside both writers' scopes.
        return [&, what](Result<void> r) {
            std::lock_guard lock(order_mu);
            order.push_back(what + (r ? "" : ": " + r.error().message));
        };
    };
    {
        PushQueueWriter writer(queue, {}, {.channel_capacity = 2, .interval = 1h});
        auto a = rows_of(1, "a");
        auto b = rows_of(1, "b");
        auto c = rows_of(1, "c");
        ASSERT_EQ(writer.hand_off(a), SendStatus::sent);
        ASSERT_EQ(writer.hand_off(b), SendStatus::sent);
        // Full: the hand-off gives the rows back, a storing producer waits its turn.
        ASSERT_EQ(writer.hand_off(c), SendStatus::full);
        EXPECT_EQ(c, rows_of(1, "c"));
        // The channel already holds its two requests, so this one and the next are kept outside it
        // until a pass makes room.
        writer.async_store(rows_of(1, "d"), 0, note("d"));
        writer.async_store(rows_of(1, "e"), 0, note("e"));
        writer.start();
        // Must come before the close: requests still waiting for room at that point would be
        // answered with `kWriterGoneText` instead of being stored.
        ASSERT_TRUE(writer.flush_wait());
        writer.close();
        ASSERT_TRUE(writer.wait_finished(kPatience));

        queue->flow_stats().bytes_in_transit = 40;
        // Refused on the spot, on this thread. Its 40 reserved bytes must be given back even
        // though no pass ever sees the request.
        writer.async_store(rows_of(1, "late"), 40, note("late"));
        EXPECT_EQ(writer.store_wait(rows_of(1, "late")).error().message, "push worker is gone");
        EXPECT_EQ(queue->flow_stats().bytes_in_transit.load(), 0u);
    }
    {
        // Never started: its producers are told their write was dropped.
        PushQueueWriter idle(queue, {}, {.interval = 1h});
        // The reply is still unanswered when the writer is destroyed at the end of this block, so
        // it answers for itself with the dropped text rather than the gone text.
        idle.async_store(rows_of(1, "never"), 0, note("never"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"d", "e", "late: push worker is gone",
                                               "never: push worker dropped the write"}));
    auto side = file.side();
    // "c" is missing because it was handed back and not sent again; the late and never-served rows
    // left nothing behind either.
    EXPECT_EQ(side.column("SELECT payload FROM push_queue ORDER BY id"),
              (std::vector<std::string>{"{\"a\":0}", "{\"b\":0}", "{\"d\":0}", "{\"e\":0}"}));
}

TEST(PushQueueWriter, AFailedStoreAsksForRedelivery) {
    QueueFile file;
    auto queue = file.open();
    file.side().exec("CREATE TRIGGER refuse BEFORE INSERT ON push_queue BEGIN SELECT RAISE(ABORT, 'full disk'); END;");
    PushQueueWriter writer(queue, {}, {.interval = 1h});
    writer.start();
    auto [ack, receiver] = core::Ack::create();
    writer.store_with_ack(rows_of(1), 0, std::move(ack));
    auto verdict = receiver.wait_for(kPatience);
    ASSERT_TRUE(verdict);
    // An acknowledgement of Done here would let the source forget a record that is stored nowhere.
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry);
    EXPECT_EQ(verdict->error, "Failed to insert into push_queue: full disk");
}

TEST(PushQueueWriter, StoredRowsSurviveAProcessThatDiesWithoutShutdown) {
    QueueFile file;
    // Forks before this test opens the database, because a SQLite connection must not be carried
    // across a fork. Only the calling thread exists in the child, so the writer is started there.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child stores through the writer, then dies on the spot: no
        // close, no destructors, no checkpoint.
        auto connection = db::Connection::open(file.path);
        // Each step has its own exit code, which tells the parent where the child failed; a test
        // assertion in the child would not reach the parent's results.
        if (!connection) ::_exit(2);
        auto queue = PushQueueStore::open(std::move(*connection), 0, true, nullptr);
        if (!queue) ::_exit(3);
        // Deliberately never deleted: the destructor would close the channel and run a final pass,
        // which is the orderly end this test has to avoid.
        auto* writer = new PushQueueWriter(*queue, {}, {.interval = 1h});
        writer->start();
        for (int i = 0; i < 10; ++i) {
            // Returns only after the rows are stored, so all 1000 have been confirmed to the
            // producer when the child exits.
            if (!writer->store_wait(rows_of(100, "crash" + std::to_string(i)))) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked first, because the exit code means something only when the child was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto queue = file.open();
    // The reopened queue has to find its count from the file alone: 10 rounds of 100 rows.
    EXPECT_EQ(queue->counters().queued.load(), 1000);
    auto ready = queue->fetch_ready(1000).value();
    ASSERT_EQ(ready.size(), 1000u);
    EXPECT_EQ(ready.front().payload, "{\"crash0\":0}");
    EXPECT_EQ(ready.back().payload, "{\"crash9\":99}");
}

}  // namespace
}  // namespace kelm::sinks::push_queue
