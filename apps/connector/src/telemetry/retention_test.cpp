/*
 * Exercises the cleanup against a real database file in a temporary directory, with fixed times
 * and a pause that counts its calls instead of sleeping. Rows go in through the store, while a
 * second connection to the same file clears the table, counts what is left and installs triggers
 * that make deletes fail. Most cases call prune_once directly and compare removed rows, pauses and
 * captured log lines; the last one runs the periodic task on the real clock and polls for its
 * effect.
 */
#include "telemetry/retention.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "secrets/secrets_test_support.hpp"
#include "telemetry/telemetry_test_support.hpp"

namespace kelm::telemetry {
namespace {

using secrets::testing::TempDir;
using testing::LogCapture;
using testing::raw_row;
using testing::SideDb;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'750'000'000'000;

// Member order matters: the store opens a file inside dir, so dir is built first and destroyed
// last, after the store has gone.
class RetentionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "data.db").string();
    TelemetryStore store = TelemetryStore::open(path, nullptr).value();
    int pauses = 0;
    RetentionPause pause = [this] {
        ++pauses;
        return true;
    };

    // All rows of one call share a timestamp, so their age order comes from the id alone. A failed
    // assertion here leaves only this helper, and the calling test runs on.
    void add(std::int64_t count, std::int64_t ts_ms, std::size_t payload = 2) {
        std::vector<TelemetryRow> rows;
        for (std::int64_t i = 0; i < count; ++i) rows.push_back(raw_row("m", ts_ms, std::string(payload, 'x')));
        ASSERT_TRUE(store.insert_batch(rows));
    }
};

TEST_F(RetentionTest, AgeStepRemovesInBatchesOf10000WithAPauseAfterEachFullOne) {
    struct Case {
        std::int64_t old_rows;
        int pauses;
    };
    // 25000 rows make two full batches and a short one, hence two pauses. 10000 rows make one full
    // batch, a pause and an empty delete; 3 or 0 rows never fill a batch.
    for (const Case& c : {Case{25000, 2}, Case{10000, 1}, Case{3, 0}, Case{0, 0}}) {
        // The cases share one store, so each starts from an emptied table and a reset pause
        // counter.
        SideDb(path).exec("DELETE FROM telemetry");
        add(c.old_rows, kNow - 8 * kDay);
        // Six days old is inside the seven-day limit, so these four rows must survive each case.
        add(4, kNow - 6 * kDay);
        LogCapture log("kelm_loom");
        pauses = 0;
        EXPECT_EQ(prune_once(store, {7, 0}, kNow, pause).value(), static_cast<std::uint64_t>(c.old_rows));
        EXPECT_EQ(pauses, c.pauses) << c.old_rows;
        EXPECT_EQ(SideDb(path).count(), 4);
        EXPECT_EQ(log.lines(), c.old_rows == 0 ? std::vector<std::string>{}
                                               : std::vector<std::string>{fmt::format(
                                                     "info: Retention cleanup: removed {} old records", c.old_rows)});
    }
}

// A pause that says stop (the service is shutting down) ends the run there:
// what was removed stays removed, the rest waits for the next run.
TEST_F(RetentionTest, APauseThatSaysStopEndsTheRunThere) {
    const struct {
        const char* name;
        RetentionLimits limits;
        std::size_t payload;
    } cases[] = {
        {"the age step", {7, 0}, 2},
        {"the size step", {0, 1}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SideDb(path).exec("DELETE FROM telemetry");
        add(25000, kNow - 8 * kDay, c.payload);
        add(4, kNow - 6 * kDay, c.payload);
        const RetentionPause stop = [] { return false; };
        LogCapture log("kelm_loom");
        // Both steps delete one full batch before they first ask the pause, so 10000 of the 25004
        // rows go and 15004 stay. The 100-byte payload brings the table to over 2.5 million bytes,
        // well past the 1 MiB cap of the size case.
        EXPECT_EQ(prune_once(store, c.limits, kNow, stop).value(), 10000u);
        EXPECT_EQ(SideDb(path).count(), 15004);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Retention cleanup: removed 10000 old records"});
    }
}

TEST_F(RetentionTest, ARowAtTheCutoffStaysAndMigratedRowsAtZeroGoFirst) {
    const std::int64_t cutoff = kNow - 7 * kDay;
    add(1, cutoff);
    add(1, cutoff - 1);
    add(1, 0);
    // Two rows go, the one a millisecond before the cutoff and the one at zero.
    EXPECT_EQ(prune_once(store, {7, 0}, kNow, pause).value(), 2u);
    EXPECT_EQ(SideDb(path).column("SELECT ts_ms FROM telemetry"), std::vector<std::string>{std::to_string(cutoff)});
}

TEST_F(RetentionTest, NoLimitsRemoveNothingAndLogNothing) {
    add(5, 0);
    LogCapture log("kelm_loom");
    EXPECT_EQ(prune_once(store, {0, 0}, kNow, pause).value(), 0u);
    EXPECT_EQ(SideDb(path).count(), 5);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RetentionTest, SizeStepRemovesTheOldestUntilThePagesInUseFit) {
    // About 3 MiB of rows; the newest 2000 fit in 1 MiB.
    for (int i = 0; i < 12; ++i) add(1000, 1000 + i, 200);
    // Guards the set-up: if the rows took less space, the size step might have nothing to do.
    ASSERT_GT(telemetry_size_bytes(store).value(), 2 * 1048576);
    // The timestamps 1000 to 1011 hold 1000 rows each. One batch takes 1000 to 1009, leaving 2000
    // rows from 1010 on; after the single pause the size fits and the loop ends.
    EXPECT_EQ(prune_once(store, {0, 1}, kNow, pause).value(), 10000u);
    EXPECT_EQ(pauses, 1);
    SideDb side(path);
    EXPECT_EQ(side.column("SELECT MIN(ts_ms) || ' ' || COUNT(*) FROM telemetry"),
              std::vector<std::string>{"1010 2000"});
    EXPECT_LE(telemetry_size_bytes(store).value(), 1048576);
}

TEST_F(RetentionTest, SizeLimitBelowAnEmptyDatabaseEmptiesTheTableAndStops) {
    // A size limit that no database meets: stands in for "below the empty
    // file" by filling well past it.
    for (int i = 0; i < 25; ++i) add(1000, i, 300);
    // After two batches the 5000 rows left still carry 1500000 payload bytes, more than the
    // 1048576 allowed, so a third batch takes them too.
    EXPECT_EQ(prune_once(store, {0, 1}, kNow, pause).value(), 25000u);
    EXPECT_EQ(SideDb(path).count(), 0);
}

TEST_F(RetentionTest, ASizeLimitPastTheSignedRangeMeansNoLimit) {
    add(3, 0, 1000);
    // This is 2^43, the smallest number of MiB whose byte count, 2^63, is past the signed range.
    const std::uint64_t huge = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1048576 + 1;
    EXPECT_EQ(prune_once(store, {0, huge}, kNow, pause).value(), 0u);
    EXPECT_EQ(prune_once(store, {0, std::numeric_limits<std::uint64_t>::max()}, kNow, pause).value(), 0u);
    EXPECT_EQ(SideDb(path).count(), 3);
}

TEST_F(RetentionTest, CutoffOfAbsurdAgeLimitsRemovesNothing) {
    struct Case {
        std::int64_t now;
        std::uint64_t days;
        std::int64_t cutoff;
    };
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The last two cases sit on either side of the clamp: one millisecond below kMin + kDay the
    // result is clamped, and exactly there the plain subtraction gives kMin too.
    const std::vector<Case> cases = {
        {kNow, 7, kNow - 7 * kDay},
        {kNow, 1, kNow - kDay},
        {kNow, std::numeric_limits<std::uint64_t>::max(), kMin},
        {kNow, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kDay) + 1, kMin},
        {kMin + kDay - 1, 1, kMin},
        {kMin + kDay, 1, kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(retention_cutoff_ms(c.now, c.days), c.cutoff) << c.days;
    // Even rows one millisecond above the smallest value must stay, because nothing is less than a
    // cutoff of kMin.
    add(2, kMin + 1);
    EXPECT_EQ(prune_once(store, {std::numeric_limits<std::uint64_t>::max(), 0}, kNow, pause).value(), 0u);
}

TEST_F(RetentionTest, AFailedAgeDeleteEndsTheRunBeforeTheSizeStep) {
    add(3, 0, 2000);
    SideDb side(path);
    // The trigger aborts a delete as soon as it reaches a row, and its text becomes the error
    // message expected below.
    side.exec("CREATE TRIGGER keep BEFORE DELETE ON telemetry BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    auto r = prune_once(store, {7, 1}, kNow, pause);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kept");
    EXPECT_EQ(side.count(), 3);
}

TEST_F(RetentionTest, TheTaskRunsAtOnceAndLogsFailures) {
    add(2, 0);
    {
        LogCapture log("kelm_loom");
        RetentionTask task(store, {7, 0}, std::chrono::hours(1));
        // With a period of an hour, only the immediate first run can empty the table within the
        // wait of about 5 seconds.
        for (int i = 0; i < 500 && SideDb(path).count() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(SideDb(path).count(), 0);
    }
    add(1, 0);
    SideDb(path).exec("CREATE TRIGGER keep BEFORE DELETE ON telemetry BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    LogCapture log("kelm_loom");
    {
        RetentionTask task(store, {7, 0}, std::chrono::hours(1));
        // Leaving this scope destroys the task before the log is checked, so the exact count of
        // one line is taken after it has ended.
        for (int i = 0; i < 500 && log.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "warning: Retention cleanup failed: kept");
}

}  // namespace
}  // namespace kelm::telemetry
