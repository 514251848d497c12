/*
 * Checks the batch arithmetic against tables of worked values, and the flush task against a fake
 * writer in place of a database. The tests push rows onto a backlog; the sink's own thread takes
 * them, calls the fake's insert and settles their acknowledgements. Results appear on that thread,
 * so the tests poll with a deadline before they assert. Where rows must be present for the first
 * cycle, the backlog is filled before the sink is built, because building it starts the thread.
 */
#include "sinks/sql/batch_sink.hpp"

#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "sinks/sql/sql_sinks.hpp"

namespace kelm::sinks::sql {
namespace {

using namespace std::chrono_literals;

// Comes to 3,155,695,200,000 ms, so the 10,000,000,000,000 ms interval in the cases below is cut
// to it.
constexpr std::chrono::milliseconds kCentury(100LL * 31556952LL * 1000LL);
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

TEST(EffectiveBatch, Rules) {
    struct Case {
        SinkBatchConfig config;
        BatchPlan plan;
    };
    const auto block = OverflowPolicy::Block;
    // Each config lists rows, interval, backlog bound and policy; each plan lists rows, interval,
    // row limit and eviction limit. Both settings zero give 100 ms, but a zero interval beside 5
    // rows gives 1 ms. Without a bound the limit is twenty batches, at least 10000: 5 rows give
    // 100, raised to 10000, and 2000 rows give 40000. A bound of 0 becomes 1.
    const std::vector<Case> cases = {
        {{0, 0, std::nullopt}, {1, 100ms, 10000, 10000}},
        {{0, 2000, std::nullopt}, {1, 2000ms, 10000, 10000}},
        {{5, 0, std::nullopt}, {5, 1ms, 10000, 10000}},
        {{1000, 5000, 0}, {1000, 5000ms, 1, 1}},
        {{2000, 5000, std::nullopt}, {2000, 5000ms, 40000, 40000}},
        {{2000, 5000, 300, block}, {2000, 5000ms, 300, std::nullopt}},
        // Only the row count flushes: the interval is held to a century, a
        // wait the clock can still count (the setting itself read as -1 ms).
        {{1000, kMost, std::nullopt}, {1000, kCentury, 20000, 20000}},
        {{1000, 10'000'000'000'000, std::nullopt}, {1000, kCentury, 20000, 20000}},
        // Twenty batches would wrap round past 64 bits.
        {{kMost, 5000, std::nullopt}, {kMost, 5000ms, kMost, kMost}},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_batch(c.config), c.plan) << c.config.sink_batch_rows;
}

TEST(BatchBackoff, DoublesUpToThirtySeconds) {
    struct Case {
        std::chrono::milliseconds interval;
        std::uint32_t failures;
        std::chrono::milliseconds wait;
    };
    // The interval is compared with 30000 shifted right by the failures. For 5000 ms, two failures
    // allow 7500, so it doubles to 20 s; three allow 3750, so the cap applies. At 8 failures the
    // bound is 117: 117 ms becomes 29952 ms and 118 ms takes the cap. 1875 ms at 4 failures equals
    // its bound and doubles to exactly 30 s.
    const Case cases[] = {
        {5000ms, 1, 10s}, {5000ms, 2, 20s}, {5000ms, 3, 30s}, {5000ms, 9, 30s}, {5000ms, 4294967295u, 30s},
        {10ms, 8, 2560ms}, {10ms, 12, 2560ms},  // the doubling stops after 8 steps
        // Just under the cap stays the doubled interval; just over it is the cap.
        {117ms, 8, 29952ms}, {234ms, 7, 29952ms}, {468ms, 6, 29952ms}, {937ms, 5, 29984ms},
        {118ms, 8, 30s}, {1875ms, 4, 30s},
        // A long interval waits the cap, never overflows.
        {kCentury, 1, 30s}, {kCentury, 8, 30s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch_backoff(c.interval, c.failures), c.wait) << c.interval.count() << " ms, " << c.failures;
}

// Expected values from Python 3.11 (its bytes hash is SipHash-1-3), with
// PYTHONHASHSEED=0 for zero keys:
//   hash(body + b'\xff') & 0xFFFFFFFFFFFFFFFF
TEST(ClickHouseInsertToken, MatchesAnIndependentSipHash13) {
    // The number after the last dash is the body's length in bytes. The third body ends in a
    // backslash and the letter n, two bytes, which makes 9.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "kelm-30406ea523c53def-0"},
        {"a", "kelm-719b50b9a4f0e9f3-1"},
        {"{\"x\":1}\\n", "kelm-a0164e53165f6eba-9"},
        {"0123456789abcdef0123456789", "kelm-e16add62ec19dd47-26"},
    };
    for (const auto& [body, token] : cases) EXPECT_EQ(clickhouse_insert_token(body), token) << body;
}

TEST(SinkTableName, AllowedCharacters) {
    // The second argument is the quote character a name may use: double quotes are refused where
    // it is a backtick and accepted around both parts where it is a double quote.
    EXPECT_TRUE(is_sink_table_name("analytics.events", '`'));
    EXPECT_TRUE(is_sink_table_name("`db`.`t_1`", '`'));
    EXPECT_FALSE(is_sink_table_name("events-2024", '`'));
    EXPECT_FALSE(is_sink_table_name("\"t\"", '`'));
    EXPECT_FALSE(is_sink_table_name("public.\"Machine Data\"", '"'));
    EXPECT_TRUE(is_sink_table_name("metrics.machine_data", '"'));
    EXPECT_TRUE(is_sink_table_name("\"metrics\".\"data\"", '"'));
    EXPECT_FALSE(is_sink_table_name("machine-data", '"'));
    EXPECT_FALSE(is_sink_table_name("", '"'));
}

// A writer that fails while told to and records every batch it was given.
struct FakeWriter {
    // Held by the insert on the flush thread and by a test that changes `failing` or reads
    // `batches` while the sink runs.
    std::mutex mu;
    bool failing = false;
    std::vector<std::vector<std::string>> batches;
    std::size_t max_rows = 1000;

    BatchWriter writer() {
        // The callback keeps a pointer to this fake, so the fake must outlive the sink; the tests
        // declare it first. The empty last member is the eviction hook, which the flush task
        // checks before calling.
        return {"clickhouse",
                "kelm_loom::adapters::clickhouse",
                [this](std::span<const SinkRow> rows) -> Result<std::size_t> {
                    std::lock_guard lock(mu);
                    const auto n = std::min(rows.size(), max_rows);
                    std::vector<std::string> ids;
                    for (std::size_t i = 0; i < n; ++i) ids.push_back(rows[i].record.machine.id);
                    // Recorded before the failure check, so failed attempts count as batches too.
                    batches.push_back(ids);
                    if (failing) return fail("insert HTTP 503 Service Unavailable: down");
                    return n;
                },
                {}};
    }
};

// The receiver goes to the caller's vector, so it lives on after the row has moved into the
// backlog.
SinkRow acked_row(const std::string& id, std::vector<core::AckReceiver>& receivers) {
    SinkRow row;
    row.record.machine.id = id;
    auto [ack, receiver] = core::Ack::create();
    row.ack = std::move(ack);
    receivers.push_back(std::move(receiver));
    return row;
}

template <class Pred>
bool eventually(Pred pred) {
    // Polls for about 5 s, then checks one last time.
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST(BatchSink, NothingIsAcknowledgedUntilTheBatchCommits) {
    FakeWriter fake;
    fake.failing = true;
    BatchPlan plan{2, 20ms, 100, 100};
    BatchSink sink(plan, new_sink_backlog("clickhouse", plan), fake.writer());
    std::vector<core::AckReceiver> receivers;
    std::vector<std::optional<core::AckOutcome>> outcomes(2);
    for (int i = 0; i < 2; ++i) {
        auto row = acked_row("m" + std::to_string(i), receivers);
        row.ack->on_settle([&outcomes, i](core::AckOutcome o) { outcomes[i] = o; });
        sink.backlog()->push(std::move(row));
    }
    // The flush task stores the error after the retained count, so once the error shows, the count
    // checked below is already published.
    ASSERT_TRUE(eventually([&] { return sink.backlog()->status("clickhouse").last_error.has_value(); }));
    EXPECT_FALSE(outcomes[0]);
    EXPECT_EQ(sink.retained(), 2u);
    EXPECT_EQ(*sink.backlog()->status("clickhouse").last_error, "insert HTTP 503 Service Unavailable: down");
    {
        std::lock_guard lock(fake.mu);
        fake.failing = false;
    }
    // Rows settle from the head, so the second outcome implies the first. The written rows are
    // counted before either settles, so the status read below includes both.
    ASSERT_TRUE(eventually([&] { return outcomes[1].has_value(); }));
    EXPECT_EQ(outcomes[0], core::AckOutcome::Done);
    EXPECT_EQ(outcomes[1], core::AckOutcome::Done);
    const auto status = sink.backlog()->status("clickhouse");
    EXPECT_TRUE(status.healthy);
    EXPECT_EQ(status.rows_written, 2u);
    std::lock_guard lock(fake.mu);
    // The number of failed attempts depends on timing, so only the first and the last batch are
    // compared.
    ASSERT_GE(fake.batches.size(), 2u);
    EXPECT_EQ(fake.batches.front(), fake.batches.back()) << "the retry carries the same rows";
}

TEST(BatchSink, EvictionAsksForARetryOfTheOldestRows) {
    FakeWriter fake;
    fake.failing = true;
    BatchPlan plan{100, 20ms, 2, 2};
    core::test_support::LogCapture log("kelm_loom::adapters::clickhouse");
    auto backlog = new_sink_backlog("clickhouse", plan);
    std::vector<core::AckReceiver> receivers;
    std::vector<std::optional<core::AckOutcome>> outcomes(3);
    for (int i = 0; i < 3; ++i) {
        auto row = acked_row("m" + std::to_string(i), receivers);
        row.ack->on_settle([&outcomes, i](core::AckOutcome o) { outcomes[i] = o; });
        // With a bound of 2 the third push evicts m0 here, before any flush. The writer then
        // retains 2 rows, which is not above its limit, so the drop count stays at 1.
        backlog->push(std::move(row));
    }
    BatchSink sink(plan, backlog, fake.writer());
    ASSERT_TRUE(eventually([&] { return outcomes[0].has_value(); }));
    EXPECT_EQ(outcomes[0], core::AckOutcome::Retry);
    EXPECT_FALSE(outcomes[1]);
    EXPECT_EQ(backlog->dropped_total.load(), 1u);
    // The last attempt fails as well, so both remaining rows settle Retry. The join inside makes
    // the outcomes and the log final before they are read.
    sink.close();
    EXPECT_EQ(outcomes[1], core::AckOutcome::Retry) << "rows left at shutdown are lost";
    // The third row made room at the bound before the writer ran.
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning: clickhouse flush failed (2 rows retained, attempt 1): insert HTTP 503 Service "
                        "Unavailable: down"),
              lines.end());
    // The flush task logs nothing after this warning, so it must be the last line.
    EXPECT_EQ(lines.back(), "warning: clickhouse sink shutdown: 2 rows not flushed");
}

// While the database is down, rows keep coming: a failed cycle that holds
// more than the bound drops the oldest, so what waits for the database is
// the newest rows.
TEST(BatchSink, AFailedCycleKeepsTheNewestRows) {
    FakeWriter fake;
    fake.failing = true;
    BatchPlan plan{1000, 20ms, 10, 10};
    auto backlog = new_sink_backlog("clickhouse", plan);
    std::vector<core::AckReceiver> receivers;
    std::vector<std::optional<core::AckOutcome>> outcomes(20);
    std::mutex outcomes_mu;
    const auto push = [&](int i) {
        auto row = acked_row("m" + std::to_string(i), receivers);
        row.ack->on_settle([&outcomes, &outcomes_mu, i](core::AckOutcome o) {
            std::lock_guard lock(outcomes_mu);
            outcomes[i] = o;
        });
        backlog->push(std::move(row));
    };
    for (int i = 0; i < 10; ++i) push(i);
    // Declared after the outcomes and their mutex, so it is destroyed first: its last attempt
    // fails and the ten rows left settle Retry through callbacks that still use both.
    BatchSink sink(plan, backlog, fake.writer());
    // Waits until the first ten rows have left the queue for the writer's retained rows. Pushed
    // earlier, the next ten would meet a full queue and evict there, not in a failed cycle.
    ASSERT_TRUE(eventually([&] { return backlog->held.load() == 10; }));
    for (int i = 10; i < 20; ++i) push(i);
    // A cycle that takes all ten new rows holds 20 and drops 10; one that takes four holds 14 and
    // drops 4, leaving 6 for later cycles. The total is 10 either way.
    ASSERT_TRUE(eventually([&] { return backlog->dropped_total.load() == 10; }));
    {
        std::lock_guard lock(outcomes_mu);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(outcomes[i], core::AckOutcome::Retry) << i;
        for (int i = 10; i < 20; ++i) EXPECT_FALSE(outcomes[i]) << i;
    }
}

TEST(BatchSink, CloseDuringBackoffMakesOneLastAttempt) {
    FakeWriter fake;
    fake.failing = true;
    // One row is a full batch, so the push wakes the writer without the 5 s interval. One failure
    // then doubles that interval to a 10 s back-off.
    BatchPlan plan{1, 5000ms, 100, std::nullopt};
    BatchSink sink(plan, new_sink_backlog("clickhouse", plan), fake.writer());
    std::vector<core::AckReceiver> receivers;
    sink.backlog()->push(acked_row("m", receivers));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(fake.mu);
        return fake.batches.size() == 1;
    }));
    {
        // The fake records a batch and reads `failing` under one lock, so the attempt just seen
        // has already failed and this change reaches only the next one.
        std::lock_guard lock(fake.mu);
        fake.failing = false;
    }
    const auto started = std::chrono::steady_clock::now();
    sink.close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the 10 s back-off was cut short";
    std::lock_guard lock(fake.mu);
    // The failed attempt and the one made on close; the back-off leaves no room for another
    // between them.
    EXPECT_EQ(fake.batches.size(), 2u);
    EXPECT_EQ(sink.backlog()->status("clickhouse").rows_written, 1u);
}

TEST(BatchSink, LargeBacklogIsWrittenInConsecutiveBatches) {
    FakeWriter fake;
    // Ten rows at four per insert make batches of 4, 4 and 2. All are queued before the sink
    // starts, so one cycle drains them and keeps inserting until none is left.
    fake.max_rows = 4;
    BatchPlan plan{1000, 20ms, 100, 100};
    auto backlog = new_sink_backlog("clickhouse", plan);
    for (int i = 0; i < 10; ++i) {
        // Carries no acknowledgement; settling skips such a row but still removes it from the
        // retained ones.
        SinkRow row;
        row.record.machine.id = std::to_string(i);
        backlog->push(std::move(row));
    }
    BatchSink sink(plan, backlog, fake.writer());
    ASSERT_TRUE(eventually([&] { return backlog->status("clickhouse").rows_written == 10; }));
    std::lock_guard lock(fake.mu);
    ASSERT_EQ(fake.batches.size(), 3u);
    EXPECT_EQ(fake.batches[2], (std::vector<std::string>{"8", "9"}));
}

}  // namespace
}  // namespace kelm::sinks::sql
