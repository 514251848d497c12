/*
 * Checks the backlog from a single thread, with the test playing both producer and writer. Rows go
 * in through push, and the effects are read from the return value, the counters, the captured
 * alerts, the acknowledgement receivers and the drained rows. The writer's share is imitated by
 * setting the public held and dropped_total counters directly. Signal waits use a zero timeout, so
 * they report what is already stored and don't sleep.
 */
#include "flow/sinks/sink_backlog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::sinks {
namespace {

SinkRow row_of(const std::string& machine) {
    SinkRow row;
    row.record.machine.id = machine;
    row.source = "line1";
    return row;
}

// The callback keeps a pointer to this log, so the log must stay in place and outlive the backlog
// that calls it. The tests declare it first for that reason.
struct AlertLog {
    std::vector<QueueAlert> alerts;
    QueueCapacity::AlertFn fn() {
        return [this](const QueueAlert& a) { alerts.push_back(a); };
    }
};

TEST(SinkBacklogPush, BoundAndPolicy) {
    struct Case {
        const char* name;
        // In field order: flush_rows, max_backlog_rows, block.
        SinkBacklogOptions settings;
        std::uint64_t held;
        int queued_before;
        SinkBacklog::Push expected;
    };
    const Case cases[] = {
        {"block at the bound refuses", {0, 100, true}, 60, 40, SinkBacklog::Push::refused},
        {"block below the bound queues", {0, 100, true}, 60, 39, SinkBacklog::Push::queued},
        {"evict_oldest queues at the bound", {0, 100, false}, 0, 500, SinkBacklog::Push::queued},
        {"no bound never refuses", {0, 0, true}, 1000, 10, SinkBacklog::Push::queued},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlertLog log;
        SinkBacklog backlog("clickhouse", c.settings, log.fn());
        // Set before the pushes because a blocking backlog counts held and queued rows together.
        // With 60 held, the 40th push sees 99 and is queued, and the next sees 100 and is refused.
        backlog.held = c.held;
        for (int i = 0; i < c.queued_before; ++i) ASSERT_EQ(backlog.push(row_of("m")), SinkBacklog::Push::queued);
        EXPECT_EQ(backlog.push(row_of("m")), c.expected);
        EXPECT_EQ(backlog.refused_total(), c.expected == SinkBacklog::Push::refused ? 1u : 0u);
        if (c.expected == SinkBacklog::Push::refused) {
            EXPECT_TRUE(backlog.full_now());
            EXPECT_EQ(backlog.capacity_level(), CapacityLevel::full);
            // Exactly one alert, because a push that is merely queued sends no fill report. The
            // refused push is the first to report.
            ASSERT_EQ(log.alerts.size(), 1u);
            EXPECT_EQ(log.alerts[0].kind, "queue_full");
            // 60 held plus 40 queued; the refused row isn't counted.
            EXPECT_NE(log.alerts[0].message.find("100 of 100 rows"), std::string::npos) << log.alerts[0].message;
        }
    }
}

// With nobody draining (an insert or a back-off under way), evict_oldest
// keeps the queued rows at the bound: the oldest go, their sources told to
// retry, and the drop is counted; the newest stay, also while the writer
// holds rows of its own for a retry (its to evict, oldest first).
TEST(SinkBacklogPush, EvictOldestKeepsTheBoundWhileTheWriterIsAway) {
    struct Case {
        const char* name;
        std::uint64_t held;  // rows the writer keeps for a retry
        std::uint64_t queued_after;
    };
    // The expected queue length is the same in both cases: eviction compares the bound with the
    // queued rows alone, so 10 held rows take no room from them.
    const Case cases[] = {
        {"nothing held", 0, 10},
        {"the writer holds the bound", 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlertLog log;
        SinkBacklog backlog("clickhouse", {0, 10, false}, log.fn());
        backlog.held = c.held;
        std::vector<core::AckReceiver> receivers;
        for (int i = 0; i < 1000; ++i) {
            auto [ack, receiver] = core::Ack::create();
            ASSERT_EQ(backlog.push(row_of(std::to_string(i)), &ack), SinkBacklog::Push::queued);
            // The test settles its own handle as done, so the Retry expected below has to come
            // from the part the evicted row carried.
            ack.settle(core::AckOutcome::Done);
            receivers.push_back(std::move(receiver));
        }
        EXPECT_EQ(backlog.queued(), c.queued_after);
        EXPECT_EQ(backlog.dropped_total.load(), 1000 - c.queued_after);
        // Receivers are in push order, so the evicted rows are the first 990, numbers 0 to 989,
        // and the drained rows run from 990 to 999.
        for (std::size_t i = 0; i < 1000 - c.queued_after; ++i) {
            const auto verdict = receivers[i].try_get();
            ASSERT_TRUE(verdict.has_value()) << i;
            EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry) << i;
        }
        const auto rows = backlog.drain();
        ASSERT_EQ(rows.size(), c.queued_after);
        EXPECT_EQ(rows.front().record.machine.id, std::to_string(1000 - c.queued_after));
        EXPECT_EQ(rows.back().record.machine.id, "999");
    }
}

TEST(SinkBacklogPush, FlushSignalOnlyAtTheBatchSize) {
    SinkBacklog backlog("postgres", {1000, 0, false});
    for (int i = 0; i < 999; ++i) backlog.push(row_of("m"));
    // A zero timeout still checks the stored signal once. 999 rows are one short of the batch
    // size, and the 1000th push gives the signal.
    EXPECT_FALSE(backlog.wait_signal(std::chrono::milliseconds(0)));
    backlog.push(row_of("m"));
    EXPECT_TRUE(backlog.wait_signal(std::chrono::milliseconds(0)));
    // One signal is stored at most, and taken by one wait.
    EXPECT_FALSE(backlog.wait_signal(std::chrono::milliseconds(0)));

    // With flush_rows at 0 no number of rows gives the signal; only wake() would.
    SinkBacklog never("postgres", {0, 0, false});
    for (int i = 0; i < 2000; ++i) never.push(row_of("m"));
    EXPECT_FALSE(never.wait_signal(std::chrono::milliseconds(0)));
}

TEST(SinkBacklogDrain, TakesEveryRowInPushOrder) {
    SinkBacklog backlog("clickhouse", {});
    for (const char* m : {"a", "b", "c"}) backlog.push(row_of(m));
    auto rows = backlog.drain();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].record.machine.id, "a");
    EXPECT_EQ(rows[2].record.machine.id, "c");
    EXPECT_EQ(backlog.queued(), 0u);
    EXPECT_TRUE(backlog.drain().empty());
}

TEST(SinkBacklogStatus, LastErrorAndRowsWritten) {
    SinkBacklog backlog("clickhouse", {});
    backlog.set_last_error("connection refused");
    auto failing = backlog.status("clickhouse");
    EXPECT_FALSE(failing.healthy);
    EXPECT_EQ(failing.last_error, "connection refused");
    backlog.clear_last_error(50);
    // held is 0 and not empty, because status() always fills it in. Clearing the error adds the 50
    // rows and makes the sink healthy again.
    EXPECT_EQ(backlog.status("clickhouse"), (SinkStatus{0, "clickhouse", std::nullopt, 50, 0, 0, true}));
}

TEST(SinkBacklogStatus, SecondReportWithoutNewLossShedsNothing) {
    AlertLog log;
    SinkBacklog backlog("clickhouse", {0, 100, false}, log.fn());
    // Stands for rows the writer lost. The first report sees 5 - 0 = 5 new losses and reads as
    // full with nothing queued; the second sees 5 - 5 = 0.
    backlog.dropped_total = 5;
    backlog.capacity_report();
    EXPECT_EQ(backlog.capacity_level(), CapacityLevel::full);
    backlog.capacity_report();
    // Nothing lost since the last report and the backlog empty: ok again.
    EXPECT_EQ(backlog.capacity_level(), CapacityLevel::ok);
}

}  // namespace
}  // namespace kelm::sinks
