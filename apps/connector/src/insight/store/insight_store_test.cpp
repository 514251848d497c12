/*
 * Checks the store against a fresh insight.db: calls are recorded with given times rather than the
 * clock's, moved to disk by `flush` or `maintain`, then read back through the store's own readers
 * or by a side connection to the same file. That side connection also plants old rows, renames a
 * table to force a failed flush and adds a trigger that notes writes. Recording touches memory
 * alone, so a test that expects stored rows has to flush or maintain first. Times are offsets from
 * `kNoon`, which is an exact hour, so minute and hour edges can be worked out by hand.
 */
#include "insight/store/insight_store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/db_test_support.hpp"
#include "insight/store/insight_store_test_support.hpp"

namespace kelm::insight {
namespace {

using namespace testing;
using db::testing::SideDb;

void call(InsightStore& store, std::string_view key, std::int64_t at, std::uint64_t us = 1000,
          CallOutcome outcome = CallOutcome::Ok, std::string_view kind = "", BucketScope scope = BucketScope::Flow) {
    // Retry passes a retry count of 1 and the other outcomes 0, so a row's `retries` equals its
    // calls made with Retry.
    store.record_call(scope, key, kind, us, outcome, outcome == CallOutcome::Retry ? 1 : 0, at);
}

std::vector<Bucket> rows(const InsightStore& store, Resolution res, BucketScope scope = BucketScope::Flow) {
    // Spans 1000 days before the epoch to 1000 days after `kNoon`, wider than the times used here.
    // `stored_rows` drops the read's error, so a failed read shows up as missing rows.
    return stored_rows(store, res, scope, -kDay * 1000, kNoon + kDay * 1000);
}

TEST(InsightStore, OpensItsSchemaInWalMode) {
    StoreDir dir;
    auto store = dir.open();
    SideDb side(dir.db_path().string());
    EXPECT_EQ(side.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // In a fresh file the rowid order of sqlite_master is the order of creation, so the list below
    // also fixes the order of the schema batch. The name filter leaves out tables and indexes
    // SQLite makes itself.
    EXPECT_EQ(side.column("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite%' "
                          "ORDER BY rowid"),
              (std::vector<std::string>{"bucket", "idx_bucket_time", "incident", "idx_incident_opened", "alert_log",
                                        "idx_alert_ts", "meta"}));
}

// A range is read page by page: each page must be a search on the time, not
// a read and sort of every row of the resolution and scope, or a long range
// cost the square of its rows.
TEST(InsightStore, ARangePageSearchesByTimeWithoutSorting) {
    StoreDir dir;
    auto store = dir.open();
    auto lock = store->connection()->lock().value();
    // EXPLAIN QUERY PLAN describes the statement without running it, so its parameters need no
    // values and the table may be empty.
    auto plan = lock.prepare("EXPLAIN QUERY PLAN " + std::string(InsightStore::range_page_sql()));
    ASSERT_TRUE(plan) << plan.error().message;
    // Column 3 holds the readable text of a plan step. An error ends the loop just as the last row
    // does, so the check for an empty list also catches a failed first step, and `front()` below
    // relies on it.
    std::vector<std::string> steps;
    while (plan->step().value_or(false)) steps.push_back(plan->text(3));
    ASSERT_FALSE(steps.empty());
    // SQLite reports a sort it has to do itself as a step with TEMP B-TREE.
    for (const auto& step : steps) EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
    // A bound on `ts` in the first step means the index is entered at the time, not only at the
    // resolution and scope.
    EXPECT_NE(steps.front().find("ts>"), std::string::npos) << steps.front();
}

TEST(InsightStore, OpenNamesTheFileItCannotOpen) {
    StoreDir dir;
    // SQLite creates a missing file but not a missing directory, so this path cannot be opened.
    auto store = InsightStore::open(dir.db_path() / "missing" / "insight.db", {});
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().chain().find("cannot open"), std::string::npos) << store.error().chain();
}

TEST(InsightStore, MinuteFloorAlsoBelowZero) {
    EXPECT_EQ(minute_floor(0), 0);
    EXPECT_EQ(minute_floor(59'999), 0);
    // Integer division truncates toward zero and would put -1 in minute 0; the floor is the minute
    // before it. An exact multiple such as -60,000 stays where it is.
    EXPECT_EQ(minute_floor(-1), -60'000);
    EXPECT_EQ(minute_floor(-60'000), -60'000);
}

TEST(InsightStore, CallsEitherSideOfAMinuteLandInTwoRows) {
    StoreDir dir;
    auto store = dir.open();
    // The last millisecond of 12:00 and the first of 12:01.
    call(*store, "f", kNoon + 59'999, 1000, CallOutcome::Error);
    call(*store, "f", kNoon + kMinute, 2, CallOutcome::Retry);
    EXPECT_EQ(store->flush().value(), 2u);
    const auto got = rows(*store, Resolution::Minute);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ts, kNoon);
    EXPECT_EQ(got[0].errors, 1u);
    EXPECT_EQ(got[0].retries, 0u);
    // 8 * log2(1000) is about 79.7, so 1000 µs counts in bucket 79.
    EXPECT_EQ(got[0].hist.to_text(), "79:1");
    EXPECT_EQ(got[1].ts, kNoon + kMinute);
    EXPECT_EQ(got[1].errors, 1u);  // a retry counts as an error too
    EXPECT_EQ(got[1].retries, 1u);
    EXPECT_EQ(got[1].max_us, 2u);
}

TEST(InsightStore, AClockSetBackClosesTheCurrentMinute) {
    StoreDir dir;
    auto store = dir.open();
    call(*store, "f", kNoon + 5 * kMinute);
    // The jump back from 12:05 to 12:03 must close the 12:05 counters rather than add to them. The
    // third call falls in 12:03 again and joins the second, hence two buckets holding one and two
    // requests, read back in order of time and not of recording.
    call(*store, "f", kNoon + 3 * kMinute);
    call(*store, "f", kNoon + 3 * kMinute + 1);
    EXPECT_EQ(store->flush().value(), 2u);
    const auto got = rows(*store, Resolution::Minute);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ts, kNoon + 3 * kMinute);
    EXPECT_EQ(got[0].requests, 2u);
    EXPECT_EQ(got[1].ts, kNoon + 5 * kMinute);
    EXPECT_EQ(got[1].requests, 1u);
}

TEST(InsightStore, AMinuteFlushedInTwoPartsIsOneRow) {
    StoreDir dir;
    auto store = dir.open();
    call(*store, "api", kNoon, 1000, CallOutcome::Ok, "", BucketScope::System);
    EXPECT_EQ(store->flush().value(), 1u);
    // The stored row has an empty kind, so this part may still fill it in; `soap` comes after
    // `http` and must not replace it. The second flush again reports one bucket, merged into the
    // stored row: the sum is 1000 + 5000 + 3 = 6003 and the maximum is the larger of both parts.
    call(*store, "api", kNoon + 10, 5000, CallOutcome::Error, "http", BucketScope::System);
    call(*store, "api", kNoon + 20, 3, CallOutcome::Ok, "soap", BucketScope::System);
    EXPECT_EQ(store->flush().value(), 1u);
    const auto got = rows(*store, Resolution::Minute, BucketScope::System);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "http");  // the first non-empty kind stored
    EXPECT_EQ(got[0].requests, 3u);
    EXPECT_EQ(got[0].errors, 1u);
    EXPECT_EQ(got[0].sum_us, 6003u);
    EXPECT_EQ(got[0].max_us, 5000u);
    EXPECT_EQ(got[0].hist.total(), 3u);
}

TEST(InsightStore, NothingRecordedFlushesNothing) {
    StoreDir dir;
    auto store = dir.open();
    EXPECT_EQ(store->flush().value(), 0u);
}

TEST(InsightStore, AFailedFlushKeepsItsBucketsForTheNextOne) {
    StoreDir dir;
    auto store = dir.open();
    SideDb side(dir.db_path().string());
    call(*store, "a", kNoon);
    call(*store, "b", kNoon);
    // With the table renamed the write fails. Nothing is recorded after that, so the two buckets
    // of the next flush can only come from the batch that was kept.
    side.exec("ALTER TABLE bucket RENAME TO bucket_away");
    EXPECT_FALSE(store->flush());
    side.exec("ALTER TABLE bucket_away RENAME TO bucket");
    EXPECT_EQ(store->flush().value(), 2u);
    EXPECT_EQ(rows(*store, Resolution::Minute).size(), 2u);
}

TEST(InsightStore, AFailedBatchIsKeptUpToFiveThousandWaiting) {
    // The limit applies to the sum and includes 5000 itself: 4000 waiting + 1000 taken is kept,
    // one more is dropped.
    const struct {
        std::size_t waiting, taken;
        bool kept;
    } cases[] = {{4000, 1000, true}, {4000, 1001, false}, {0, 5000, true}, {0, 5001, false}, {5000, 0, true}};
    for (const auto& c : cases) EXPECT_EQ(keep_failed_batch(c.waiting, c.taken), c.kept) << c.waiting << "+" << c.taken;
}

TEST(InsightStore, TotalsCountSinceStartAcrossFlushes) {
    StoreDir dir;
    auto store = dir.open();
    call(*store, "api", kNoon, 100, CallOutcome::Ok, "http", BucketScope::System);
    ASSERT_TRUE(store->flush());
    // The flush before this empties the buckets but not the totals, so the sum is 100 + 300. The
    // later hour makes no second entry, since totals are kept per scope and key.
    call(*store, "api", kNoon + kHour, 300, CallOutcome::Retry, "soap", BucketScope::System);
    const auto totals = store->totals_snapshot();
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].scope, BucketScope::System);
    EXPECT_EQ(totals[0].total.kind, "http");  // that of the first call
    EXPECT_EQ(totals[0].total.requests, 2u);
    EXPECT_EQ(totals[0].total.retries, 1u);
    EXPECT_EQ(totals[0].total.sum_us, 400u);
}

TEST(InsightStore, RangeTotalsOrderKeysByTheirBytes) {
    StoreDir dir;
    auto store = dir.open();
    call(*store, "a", kNoon, 10, CallOutcome::Ok, "", BucketScope::System);
    // 'B' is byte 0x42 and 'a' is 0x61, so byte order puts `B` first where an order ignoring case
    // would not.
    call(*store, "B", kNoon, 10, CallOutcome::Ok, "", BucketScope::System);
    // The earlier row of `B` has no kind, so the total takes the first one that is not empty.
    call(*store, "B", kNoon + kMinute, 30, CallOutcome::Ok, "http", BucketScope::System);
    ASSERT_TRUE(store->flush());
    const auto totals = store->range_totals(Resolution::Minute, BucketScope::System, kNoon, kNoon + kHour).value();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].key, "B");
    EXPECT_EQ(totals[0].kind, "http");
    EXPECT_EQ(totals[0].requests, 2u);
    EXPECT_EQ(totals[0].max_us, 30u);
    EXPECT_EQ(totals[1].key, "a");
}

// A long range is read in pages and folded with the lock let go: a writer
// (a flush, the alert log every alert's delivery waits for) goes on while a
// reader is in the middle of a range, and the reader still sees every row.
TEST(InsightStore, AWriterGoesOnWhileALongRangeIsRead) {
    StoreDir dir;
    auto store = dir.open();
    // All 2500 rows share one time, so a page that ends among them ends between rows of equal
    // time, and the next must go on by key without losing any.
    for (int k = 0; k < 2500; ++k) call(*store, "f" + std::to_string(k), kNoon);
    ASSERT_TRUE(store->flush());
    std::promise<void> at_first_row;
    std::promise<void> go_on;
    auto resume = go_on.get_future().share();
    std::size_t seen = 0;
    std::thread reader([&] {
        ASSERT_TRUE(store->each_bucket(Resolution::Minute, BucketScope::Flow, kNoon, kNoon + kHour, [&](const Bucket&) {
            if (seen++ == 0) {
                // The reader stops inside its callback at the first row, which holds the range
                // half read while the writer tries to flush.
                at_first_row.set_value();
                resume.wait();
            }
        }));
    });
    at_first_row.get_future().wait();
    // `launch::async` is needed: a deferred task would never start during `wait_for`, and the wait
    // would not report it ready.
    auto writer = std::async(std::launch::async, [&] {
        call(*store, "g", kNoon + kMinute);
        return store->flush();
    });
    // The time limit turns a blocked flush into a failed check instead of a hang. The result is
    // only noted here, because the reader has to be released before it can be joined.
    const bool written = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    go_on.set_value();
    reader.join();
    EXPECT_TRUE(written) << "the flush waited for the reader";
    EXPECT_EQ(writer.get().value(), 1u);
    // The row of `g` at 12:01 lies inside the range and a later page may pick it up, so 2501 is
    // possible too.
    EXPECT_GE(seen, 2500u);
}

TEST(InsightStore, RollupBuildsHourRowsFromTheMinutes) {
    StoreDir dir;
    auto store = dir.open();
    call(*store, "f", kNoon + 5 * kMinute, 10, CallOutcome::Ok, "");
    call(*store, "f", kNoon + 50 * kMinute, 20, CallOutcome::Error, "");
    call(*store, "f", kNoon + kHour, 30);
    ASSERT_TRUE(store->flush());
    // The range starts at 12:30 but is widened down to 12:00, so the minute of 12:05 counts as
    // well. Without that the first hour would hold one request instead of two.
    EXPECT_EQ(store->rollup_range(kNoon + 30 * kMinute, kNoon + 2 * kHour).value(), 2u);
    const auto hours = rows(*store, Resolution::Hour);
    ASSERT_EQ(hours.size(), 2u);
    EXPECT_EQ(hours[0].ts, kNoon);
    EXPECT_EQ(hours[0].requests, 2u);
    EXPECT_EQ(hours[0].errors, 1u);
    EXPECT_EQ(hours[0].max_us, 20u);
    EXPECT_EQ(hours[1].ts, kNoon + kHour);
}

TEST(InsightStore, MaintainCatchesUpHoursWithoutAnyHourRowOnce) {
    StoreDir dir;
    auto store = dir.open();
    // This is 08:00, while the turns run shortly after 12:30 and always roll up 10:00 to 12:00.
    // Only the catch-up can build this hour.
    const std::int64_t old_hour = kNoon - 4 * kHour;
    call(*store, "a", old_hour + kMinute);
    ASSERT_TRUE(store->maintain(kNoon + 30 * kMinute));
    // A key that arrives later for the same hour is not caught up: the hour
    // has a row already and lies before the three recent hours.
    call(*store, "b", old_hour + 2 * kMinute);
    ASSERT_TRUE(store->maintain(kNoon + 31 * kMinute));
    const auto hours = rows(*store, Resolution::Hour);
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours[0].key, "a");
    EXPECT_EQ(hours[0].ts, old_hour);
    // Within the current hour and the two before it, late minutes still count.
    call(*store, "b", kNoon - 2 * kHour + kMinute);
    ASSERT_TRUE(store->maintain(kNoon + 32 * kMinute));
    // These are `a` at 08:00 and `b` at 10:00; the late minute of `b` at 08:00 still has no hour
    // row.
    EXPECT_EQ(rows(*store, Resolution::Hour).size(), 2u);
}

TEST(InsightStore, AShortMinuteRetentionKeepsOldHours) {
    StoreDir dir;
    SlaConfig settings;
    settings.minute_retention_hours = 1;
    auto store = dir.open(settings);
    call(*store, "f", kNoon);
    call(*store, "f", kNoon + 45 * kMinute);
    // At 12:59 the cut-off is 11:59, so the hour is built from both minutes before one of them is
    // trimmed.
    ASSERT_TRUE(store->maintain(kNoon + 59 * kMinute));
    ASSERT_TRUE(store->maintain(kNoon + 90 * kMinute));  // trims the minute of 12:00
    // 12:00 is still one of the recent hours at 13:40, but only the minute of 12:45 is left.
    // Rebuilding the hour now would cut its two requests to one.
    ASSERT_TRUE(store->maintain(kNoon + 100 * kMinute));
    EXPECT_EQ(rows(*store, Resolution::Minute).size(), 1u);
    const auto hours = rows(*store, Resolution::Hour);
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours[0].requests, 2u);
}

// Minutes kept longer than hours leave hours past the hour retention with
// minutes and no hour row: they are not built again (to be deleted again)
// on every turn.
TEST(InsightStore, HoursPastTheirRetentionAreNotCaughtUp) {
    // No case records calls older than its minute retention. The first two keep minutes longer
    // than hours (10 days against 1, 3 against 1); the last is the usual way round.
    const struct {
        std::uint32_t minute_hours;
        std::uint32_t hour_days;
        std::int64_t days_recorded;
    } cases[] = {{240, 1, 9}, {72, 1, 3}, {48, 90, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.minute_hours << " h of minutes, " << c.hour_days << " d of hours");
        StoreDir dir;
        SlaConfig settings;
        settings.minute_retention_hours = c.minute_hours;
        settings.hour_retention_days = c.hour_days;
        auto store = dir.open(settings);
        // One call a minute past each hour, so 9 days give 216 hours that have minutes.
        for (std::int64_t t = kNoon - c.days_recorded * kDay + kMinute; t < kNoon; t += kHour) call(*store, "f", t);
        ASSERT_TRUE(store->maintain(kNoon));
        SideDb side(dir.db_path().string());
        // Counts the hours that have minutes but no hour row, rounding `ts` down by integer
        // division. The cut-off is itself an exact hour, so no hour lies partly inside.
        const std::string waiting =
            "SELECT COUNT(DISTINCT (ts / 3600000) * 3600000) FROM bucket WHERE res='m' AND (ts / 3600000) * 3600000 "
            "NOT IN (SELECT ts FROM bucket WHERE res='h') AND ts >= " +
            std::to_string(kNoon - static_cast<std::int64_t>(c.hour_days) * kDay);
        EXPECT_EQ(side.number(waiting), 0) << "every hour within the retention is built";
        // A second turn writes no hour past the retention again.
        const std::string cutoff = std::to_string(kNoon - static_cast<std::int64_t>(c.hour_days) * kDay);
        // The trigger belongs to the schema, so it fires for the store's writes too. It catches an
        // hour row that is written and deleted within the same turn, which counting rows
        // afterwards would miss.
        side.exec(
            "CREATE TABLE old_hours_written (ts INTEGER); CREATE TRIGGER note_old_hour AFTER INSERT ON bucket "
            "WHEN NEW.res = 'h' AND NEW.ts < " +
            cutoff + " BEGIN INSERT INTO old_hours_written VALUES (NEW.ts); END");
        ASSERT_TRUE(store->maintain(kNoon + kMinute));
        EXPECT_EQ(side.number("SELECT COUNT(*) FROM old_hours_written"), 0);
    }
}

TEST(InsightStore, RetentionOfAlertsAndClosedIncidentsIsAtLeast400Days) {
    // The limit is the larger of 400 days and the hour retention: with 30 days a row of 399 days
    // stays, with 500 days one of 450 does.
    const struct {
        std::uint32_t hour_days;
        std::int64_t age_days;
        bool kept;
    } cases[] = {{30, 399, true}, {30, 401, false}, {500, 450, true}, {500, 501, false}};
    for (const auto& c : cases) {
        StoreDir dir;
        SlaConfig settings;
        settings.hour_retention_days = c.hour_days;
        auto store = dir.open(settings);
        SideDb side(dir.db_path().string());
        const std::int64_t then = kNoon - c.age_days * kDay;
        side.exec("INSERT INTO alert_log (ts, severity, kind, title, message) VALUES (" + std::to_string(then) +
                  ", 'warning', 'k', 't', 'm')");
        side.exec("INSERT INTO incident (flow, metric, opened_at, closed_at, detail) VALUES ('f', 'success_rate', " +
                  std::to_string(then) + ", " + std::to_string(then) + ", '')");
        // An incident without a closing time is kept whatever its age, so this row must survive
        // all the cases.
        side.exec("INSERT INTO incident (flow, metric, opened_at, detail) VALUES ('f', 'latency_p95', " +
                  std::to_string(then) + ", '')");
        ASSERT_TRUE(store->maintain(kNoon));
        const std::int64_t kept = c.kept ? 1 : 0;
        EXPECT_EQ(side.number("SELECT COUNT(*) FROM alert_log"), kept) << c.hour_days << "/" << c.age_days;
        EXPECT_EQ(side.number("SELECT COUNT(*) FROM incident WHERE closed_at IS NOT NULL"), kept);
        EXPECT_EQ(side.number("SELECT COUNT(*) FROM incident WHERE closed_at IS NULL"), 1);
        EXPECT_EQ(store->open_incidents().value().size(), 1u);
    }
}

TEST(InsightStore, BucketRetentionFollowsTheSettings) {
    StoreDir dir;
    auto store = dir.open();  // 48 hours of minutes, 90 days of hours
    SideDb side(dir.db_path().string());
    // One row on each side of both limits: 49 and 47 hours for minutes, 91 and 89 days for hours.
    for (const auto& [res, ts] : {std::pair{"m", kNoon - 49 * kHour}, std::pair{"m", kNoon - 47 * kHour},
                                  std::pair{"h", kNoon - 91 * kDay}, std::pair{"h", kNoon - 89 * kDay}})
        side.exec(std::string("INSERT INTO bucket VALUES ('") + res + "', 'flow', 'f', " + std::to_string(ts) +
                  ", '', 1, 0, 0, 1, 1, '0:1')");
    ASSERT_TRUE(store->maintain(kNoon));
    EXPECT_EQ(side.column("SELECT ts FROM bucket WHERE res='m'"),
              std::vector<std::string>{std::to_string(kNoon - 47 * kHour)});
    // The turn may also build hour rows from the planted minutes, which are at most 49 hours old;
    // the bound of 50 hours leaves them out.
    EXPECT_EQ(side.column("SELECT ts FROM bucket WHERE res='h' AND ts < " + std::to_string(kNoon - 50 * kHour)),
              std::vector<std::string>{std::to_string(kNoon - 89 * kDay)});
}

TEST(InsightStore, RoutesAreReplacedWhole) {
    StoreDir dir;
    auto store = dir.open();
    // Before the first `set_routes` a reader gets an empty table, not a null pointer.
    EXPECT_TRUE(store->routes()->flows.empty());
    auto first = std::make_shared<InsightRoutes>();
    first->flows.push_back({"f1", "One", std::nullopt, false});
    store->set_routes(first);
    const auto held = store->routes();
    // This swaps the pointer and leaves the old table untouched, so `held` still owns a complete
    // one.
    store->set_routes(std::make_shared<InsightRoutes>());
    EXPECT_EQ(held->flows.size(), 1u);  // a reader keeps the table it took
    EXPECT_TRUE(store->routes()->flows.empty());
}

}  // namespace
}  // namespace kelm::insight
