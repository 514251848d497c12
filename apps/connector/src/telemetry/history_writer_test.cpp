/*
 * Tests the history queue, the consumer loop, the conversion of a record to a row, and the store
 * that ties them together. The first tests fill a queue, close it and then call the loop on the
 * same thread, which returns once the queue is drained, so no timing is involved. The later ones
 * let the store start its own writer and use flush, or the end of the store, to wait for it;
 * holding the store's connection lock keeps that writer stuck on purpose. Results are read through
 * a second connection to the same file, so only committed rows count.
 */
#include "telemetry/history_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/machine_record.hpp"
#include "secrets/sealed.hpp"
#include "secrets/secrets_test_support.hpp"
#include "telemetry/telemetry_test_support.hpp"

namespace kelm::telemetry {
namespace {

using secrets::testing::TempDir;
using testing::LogCapture;
using testing::record_at;
using testing::row_at;
using testing::SideDb;

class HistoryWriterTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "data.db").string();
};

TEST_F(HistoryWriterTest, QueuedRowsAreWrittenInTransactionsOf1000) {
    auto store = TelemetryStore::open(path, nullptr).value();
    SideDb side(path);
    HistoryQueue queue(20000);
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(queue.try_push(row_at("m", i)), HistoryQueue::Push::ok);
    // Closed before the loop runs: otherwise, on this single thread, it would wait for more
    // messages for good once the 2500 were taken.
    queue.close();
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> committed;
    HistoryWriter::run(queue, [&](std::span<const TelemetryRow> rows) {
        sizes.push_back(rows.size());
        auto r = TelemetryStore::insert_batch(store.connection(), rows);
        // Seen from another connection: each batch lands whole.
        committed.push_back(side.count());
        return r;
    });
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(committed, (std::vector<std::int64_t>{1000, 2000, 2500}));
    EXPECT_EQ(side.column("SELECT MIN(ts_ms) || '-' || MAX(ts_ms) FROM telemetry"), std::vector<std::string>{"0-2499"});
    // Ids count from 1 and times from 0, so id equals ts_ms + 1 for each row only if the rows were
    // written in the order they were queued.
    EXPECT_EQ(side.column("SELECT COUNT(*) FROM telemetry WHERE id != ts_ms + 1"), std::vector<std::string>{"0"});
}

TEST_F(HistoryWriterTest, FlushRequestsAreAnsweredAfterTheRowsAheadOfThemEvenWhenTheInsertFails) {
    struct Case {
        std::string name;
        int rows_before;
        bool insert_fails;
        std::vector<std::size_t> inserts;
        std::string warning;
    };
    // With an empty queue the insert is never called, yet the request is answered. A failing
    // insert is called once for its ten rows, with no retry, and the request is answered all the
    // same.
    const std::vector<Case> cases = {
        {"empty queue", 0, false, {}, ""},
        {"ten rows", 10, false, {10}, ""},
        {"ten rows, failing insert", 10, true, {10}, "warning: Local history write failed (10 rows lost): disk gone"},
    };
    for (const auto& c : cases) {
        LogCapture log("kelm_loom::storage");
        HistoryQueue queue(100);
        for (int i = 0; i < c.rows_before; ++i) queue.try_push(row_at("m", i));
        auto reply = std::make_shared<std::promise<void>>();
        // The future is taken before the promise is shared with the queue, so the test can watch
        // it from inside the insert.
        auto answered = reply->get_future();
        queue.try_push(reply);
        queue.close();
        std::vector<std::size_t> inserts;
        HistoryWriter::run(queue, [&](std::span<const TelemetryRow> rows) -> Result<void> {
            // Not answered before the rows ahead of it reached the insert.
            EXPECT_NE(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
            inserts.push_back(rows.size());
            if (c.insert_fails) return fail("disk gone");
            return {};
        });
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
        EXPECT_EQ(inserts, c.inserts) << c.name;
        EXPECT_EQ(log.lines(), c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning}) << c.name;
    }
}

TEST_F(HistoryWriterTest, AnInsertThatThrowsIsLoggedAndTheWriterGoesOn) {
    LogCapture log("kelm_loom::storage");
    HistoryQueue queue(10);
    queue.try_push(row_at("m", 1));
    queue.close();
    // The call returning at all is part of the test: the exception is turned into a warning and
    // does not reach the caller.
    HistoryWriter::run(queue, [](std::span<const TelemetryRow>) -> Result<void> { throw std::runtime_error("boom"); });
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: Local history writer task failed: boom"});
}

// Rows count by their text too: a writer behind a slow disk holds a bounded
// weight of whole records, not its count of them at any size; a row larger
// than the bound still goes into an empty queue.
TEST_F(HistoryWriterTest, TheQueueHoldsABoundedWeightOfRows) {
    HistoryQueue queue(100, 3000);
    const auto row_of = [](std::size_t bytes) {
        TelemetryRow row;
        row.data_json = std::string(bytes, 'x');
        return HistoryMessage{row};
    };
    std::vector<HistoryQueue::Push> pushed;
    // Three rows make exactly 3000, which is still allowed; the fourth would make 4000 and is
    // refused, though only 3 of the 100 places are taken.
    for (int i = 0; i < 4; ++i) pushed.push_back(queue.try_push(row_of(1000)));
    EXPECT_EQ(pushed, (std::vector{HistoryQueue::Push::ok, HistoryQueue::Push::ok, HistoryQueue::Push::ok,
                                   HistoryQueue::Push::full}));
    EXPECT_EQ(queue.try_push(HistoryMessage{std::make_shared<std::promise<void>>()}), HistoryQueue::Push::ok)
        << "a flush request weighs nothing";
    // Takes the oldest row, leaving 2000 bytes and the flush request, so another 1000 just fits.
    ASSERT_TRUE(queue.try_pop());
    EXPECT_EQ(queue.try_push(row_of(1000)), HistoryQueue::Push::ok) << "room again once one is taken";
    // Empties the queue completely, since the 5000-byte row is accepted only when nothing else is
    // queued. Once it is in, even a single byte more is refused.
    while (queue.try_pop()) {
    }
    EXPECT_EQ(queue.try_push(row_of(5000)), HistoryQueue::Push::ok) << "alone, a larger row goes in";
    EXPECT_EQ(queue.try_push(row_of(1)), HistoryQueue::Push::full);
}

TEST_F(HistoryWriterTest, RowOfARecord) {
    struct Case {
        core::RunState state;
        std::int64_t ts_ms;
        std::string timestamp;
        std::string state_text;
    };
    // A whole second is written without a fraction, 250 ms with three digits, and one millisecond
    // before 1970 as 23:59:59.999 of the day before.
    const std::vector<Case> cases = {
        {core::RunState::idle, 1704067200000, "2024-01-01T00:00:00+00:00", "\"idle\""},
        {core::RunState::alarm, 1704067200250, "2024-01-01T00:00:00.250+00:00", "\"alarm\""},
        {core::RunState::unknown, -1, "1969-12-31T23:59:59.999+00:00", "\"unknown\""},
    };
    for (const auto& c : cases) {
        auto record = record_at("press-1", c.ts_ms, c.state);
        auto row = telemetry_row_from_record(record, nullptr).value();
        EXPECT_EQ(row.device_id, "press-1");
        EXPECT_EQ(row.source, "test");
        EXPECT_EQ(row.timestamp, c.timestamp);
        EXPECT_EQ(row.state, c.state_text);
        EXPECT_EQ(row.ts_ms, c.ts_ms);
        EXPECT_EQ(row.data_json, core::encode_record_json(record).value());
    }
    // Sub-millisecond parts are dropped from ts_ms but kept in the text.
    auto fine = record_at("m", 0);
    // 10 seconds and 123456789 nanoseconds: the milliseconds come to 10123, while the text keeps
    // all nine digits.
    fine.timestamp = core::Instant{10, 123'456'789};
    auto row = telemetry_row_from_record(fine, nullptr).value();
    EXPECT_EQ(row.ts_ms, 10123);
    EXPECT_EQ(row.timestamp, "1970-01-01T00:00:10.123456789+00:00");
}

TEST_F(HistoryWriterTest, WithAKeyThePayloadIsSealedUnderTheStoreLabel) {
    auto key = secrets::testing::key_from("correct horse battery staple one");
    auto record = record_at("press-1", 42);
    auto row = telemetry_row_from_record(record, key.get()).value();
    // The key's id stands in the prefix, so sealed text names the key it was sealed with. Opening
    // it with the same key and label gives back the record's plain JSON.
    EXPECT_TRUE(row.data_json.starts_with("enc1:" + key->key_id + ":"));
    EXPECT_EQ(secrets::open_sealed_text(key.get(), kTelemetryDataLabel, row.data_json).value(),
              core::encode_record_json(record).value());
}

TEST_F(HistoryWriterTest, StoreWithWriterWritesEveryRecordAndFlushWaitsForThem) {
    auto store = TelemetryStore::open(path, nullptr, {.start_writer = true}).value();
    // More than two full batches, so the flush has to wait through several rounds of the writer
    // and not just the first.
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(store.write(record_at(i % 2 ? "a" : "b", i)));
    store.flush();
    SideDb side(path);
    EXPECT_EQ(side.count(), 2500);
    EXPECT_EQ(store.shed_count(), 0u);
}

TEST_F(HistoryWriterTest, RowsStillQueuedAreWrittenWhenTheLastHandleGoes) {
    std::optional<TelemetryStore> store = TelemetryStore::open(path, nullptr, {.start_writer = true}).value();
    {
        // Hold the connection so the rows pile up in the queue.
        auto lock = store->connection().lock().value();
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(store->write(record_at("a", i)));
    }
    store.reset();
    SideDb side(path);
    EXPECT_EQ(side.count(), 300);
}

TEST_F(HistoryWriterTest, FlushGivesUpAfterItsWaitWhenTheWriterIsStuck) {
    auto store = TelemetryStore::open(path, nullptr, {.start_writer = true}).value();
    // With the connection held here the writer cannot finish its insert, so the first flush can
    // end only by running out its 50 ms. That loses nothing: once the lock is released, the second
    // flush sees the row written.
    auto lock = store.connection().lock().value();
    ASSERT_TRUE(store.write(record_at("a", 1)));
    const auto t0 = std::chrono::steady_clock::now();
    store.flush(std::chrono::milliseconds(50));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    lock.unlock();
    store.flush();
    EXPECT_EQ(SideDb(path).count(), 1);
}

TEST_F(HistoryWriterTest, WithoutAWriterWritesGoStraightInAndReportTheInsertError) {
    auto store = TelemetryStore::open(path, nullptr).value();
    store.flush();  // no writer: returns at once
    ASSERT_TRUE(store.write(record_at("a", 1)));
    SideDb side(path);
    EXPECT_EQ(side.count(), 1);
    // The trigger makes SQLite refuse further inserts. With no queue in between, the caller of
    // write gets that failure directly, and it does not count as shed.
    side.exec("CREATE TRIGGER refuse BEFORE INSERT ON telemetry BEGIN SELECT RAISE(ABORT, 'read only'); END;");
    auto r = store.write(record_at("a", 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to insert telemetry");
    EXPECT_EQ(store.shed_count(), 0u);
}

TEST_F(HistoryWriterTest, AFullQueueShedsEveryRowAndWarnsAtTheFirstAndEveryThousandth) {
    LogCapture log("kelm_loom::storage");
    // No room at all: every write finds the queue full.
    auto store = TelemetryStore::open(path, nullptr, {.start_writer = true, .queue_capacity = 0}).value();
    for (int i = 0; i < 2001; ++i) {
        auto r = store.write(record_at("a", i));
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().message, "storage write queue full");
    }
    EXPECT_EQ(store.shed_count(), 2001u);
    // 2001 losses give three warnings, at 1, 1000 and 2000, each with the running total, so a long
    // backlog does not flood the log.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning: Local history writer is backed up; 1 record(s) shed so far",
                               "warning: Local history writer is backed up; 1000 record(s) shed so far",
                               "warning: Local history writer is backed up; 2000 record(s) shed so far",
                           }));
}

}  // namespace
}  // namespace kelm::telemetry
