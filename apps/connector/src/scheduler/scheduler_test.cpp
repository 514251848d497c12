// The scheduler's job table on a fake clock: cron and interval jobs fire
// once per due time, late ticks do not make up missed runs, jobs can change
// the table while they run.
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include "core/instant.hpp"

namespace kelm::scheduler {
namespace {

using namespace std::chrono_literals;

// Only the seconds field is carried over, so times built here are whole seconds; tests that need
// milliseconds add them to the result.
TimePoint time_at(std::string_view rfc3339) {
    auto t = core::parse_rfc3339_strict(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return TimePoint{std::chrono::seconds{t->seconds}};
}

// Drops the part below a second, which keeps the expected strings short. The interval test
// compares TimePoint values directly because its periods are finer than this text shows.
std::string text(TimePoint t) {
    return core::format_rfc3339_seconds(
        core::Instant{std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 0});
}

// The scheduler reads `clock` through the captured `this`, and the tests leave it at 00:00:30.
// Jobs are therefore scheduled from that instant, while the time a tick sees is passed to it
// explicitly, so nothing here sleeps or depends on the real clock.
struct Fixture : ::testing::Test {
    TimePoint clock = time_at("2024-01-01T00:00:30Z");
    Scheduler scheduler{[this] { return clock; }};
    std::vector<std::string> fired;

    // The name is copied into the job, which outlives this call. The entry holds the due time
    // handed to the job rather than the tick's time, so a late run shows which fire time it stood
    // for.
    JobFn record(std::string name) {
        return [this, name](TimePoint due) { fired.push_back(name + "@" + text(due)); };
    }
};

using SchedulerTest = Fixture;

// From 00:00:30 the next ten-minute mark is 00:10. One second earlier nothing fires, and a second
// tick at 00:10 finds the job already moved on to 00:20.
TEST_F(SchedulerTest, CronJobFiresOncePerFireTimeAndSkipsMissedOnes) {
    ASSERT_TRUE(scheduler.add_cron("plc-1", "*/10 * * * *", record("plc-1")));
    EXPECT_EQ(text(*scheduler.next_wakeup()), "2024-01-01T00:10:00Z");
    EXPECT_EQ(scheduler.tick(time_at("2024-01-01T00:09:59Z")), 0u);
    EXPECT_EQ(scheduler.tick(time_at("2024-01-01T00:10:00Z")), 1u);
    EXPECT_EQ(scheduler.tick(time_at("2024-01-01T00:10:00Z")), 0u);
    // Late by three fire times: one run, for the first missed time.
    EXPECT_EQ(scheduler.tick(time_at("2024-01-01T00:45:00Z")), 1u);
    // The marks 00:20, 00:30 and 00:40 had passed by 00:45. The run reports 00:20, and the next
    // time is sought after the tick, giving 00:50 rather than 00:30.
    EXPECT_EQ(text(*scheduler.next_wakeup()), "2024-01-01T00:50:00Z");
    EXPECT_EQ(fired, (std::vector<std::string>{"plc-1@2024-01-01T00:10:00Z", "plc-1@2024-01-01T00:20:00Z"}));
}

// The job name becomes part of the message, so a refused expression can be traced to its adapter.
// The parse fails before the table is touched.
TEST_F(SchedulerTest, BadScheduleNamesTheAdapterAndAddsNothing) {
    auto r = scheduler.add_cron("http-main", "61 * * * *", record("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "invalid cron expression '61 * * * *': minute value 61 is out of range 0-59 (adapter http-main)");
    EXPECT_EQ(scheduler.size(), 0u);
}

TEST_F(SchedulerTest, IntervalKeepsItsPeriodWhenOnTimeAndRestartsWhenLate) {
    scheduler.add_interval("inject:a", 1000ms, record("a"));
    EXPECT_EQ(scheduler.tick(clock + 999ms), 0u);
    EXPECT_EQ(scheduler.tick(clock + 1000ms), 1u);
    EXPECT_EQ(*scheduler.next_wakeup(), clock + 2000ms);
    // Late past several periods: fires once, next period counts from the tick.
    EXPECT_EQ(scheduler.tick(clock + 5500ms), 1u);
    // 5500 ms plus the 1000 ms period is 6500 ms. Counting on from the missed due time of 2000 ms
    // would give 3000 ms, which is already past.
    EXPECT_EQ(*scheduler.next_wakeup(), clock + 6500ms);
    EXPECT_EQ(fired.size(), 2u);
}

// The expected order c, b, a matches neither the order of adding (b, a, c) nor that of the names,
// so only sorting by due time produces it. Each job is several periods late or more than one
// second late, yet runs once.
TEST_F(SchedulerTest, JobsFireInOrderOfTheirFireTime) {
    scheduler.add_interval("b-late", 3s, record("b"));
    scheduler.add_interval("a-later", 5s, record("a"));
    scheduler.add_interval("c-early", 1s, record("c"));
    EXPECT_EQ(scheduler.tick(clock + 10s), 3u);
    EXPECT_EQ(fired,
              (std::vector<std::string>{"c@2024-01-01T00:00:31Z", "b@2024-01-01T00:00:33Z", "a@2024-01-01T00:00:35Z"}));
}

// The old job would have been due at 00:00:31, within this tick. Only the new one runs, at its own
// first due time of 00:00:32.
TEST_F(SchedulerTest, AddingUnderTheSameNameReplacesTheJob) {
    scheduler.add_interval("job", 1s, record("old"));
    scheduler.add_interval("job", 2s, record("new"));
    EXPECT_EQ(scheduler.size(), 1u);
    scheduler.tick(clock + 2s);
    EXPECT_EQ(fired, (std::vector<std::string>{"new@2024-01-01T00:00:32Z"}));
}

// remove() tells whether the name was present, and clear() returns the names it dropped. With an
// empty table there is no next wakeup, which callers must handle as an empty optional.
TEST_F(SchedulerTest, RemoveAndClear) {
    scheduler.add_interval("a", 1s, record("a"));
    scheduler.add_interval("b", 1s, record("b"));
    EXPECT_TRUE(scheduler.remove("a"));
    EXPECT_FALSE(scheduler.remove("a"));
    EXPECT_TRUE(scheduler.contains("b"));
    EXPECT_EQ(scheduler.clear(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(scheduler.tick(clock + 10s), 0u);
    EXPECT_FALSE(scheduler.next_wakeup());
}

TEST_F(SchedulerTest, AJobMayChangeTheTableWhileItRuns) {
    // "a" fires first and removes "b", which was due in the same tick.
    scheduler.add_interval("a", 1s, [this](TimePoint) {
        fired.push_back("a");
        scheduler.remove("b");
        scheduler.add_interval("c", 1s, record("c"));
    });
    scheduler.add_interval("b", 2s, record("b"));
    // Both jobs were due by +5s, but the count is one: "b" is gone before its turn, and "c", added
    // during the tick, is not run by that same tick.
    EXPECT_EQ(scheduler.tick(clock + 5s), 1u);
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(scheduler.contains("c"));
}

// The exception must not leave tick(). The failed run still counts as fired and the job moves on
// by its period, so it is due again at +2s.
TEST_F(SchedulerTest, AThrowingJobStaysScheduled) {
    scheduler.add_interval("boom", 1s, [](TimePoint) { throw std::runtime_error("adapter gone"); });
    EXPECT_EQ(scheduler.tick(clock + 1s), 1u);
    EXPECT_EQ(scheduler.tick(clock + 2s), 1u);
}

// The sixth field limits the expression to 2020, and the clock stands in 2024. The job stays
// listed with an empty next_due instead of being rejected or dropped.
TEST_F(SchedulerTest, CronWithoutFurtherFireTimeNeverFires) {
    auto expr = CronExpr::parse("0 0 1 1 * 2020");
    ASSERT_TRUE(expr);
    scheduler.add_cron("past", *expr, nullptr, record("past"));
    auto jobs = scheduler.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].schedule, "0 0 1 1 * 2020");
    EXPECT_FALSE(jobs[0].next_due);
    EXPECT_EQ(scheduler.tick(clock + 1000h), 0u);
}

TEST_F(SchedulerTest, CronInAZoneFollowsItsWallClock) {
    auto expr = CronExpr::parse("30 0 * * *");
    ASSERT_TRUE(expr);
    // The clock reads 07:00:30 on 1 January in Jakarta, so that day's 00:30 has passed and the
    // next one falls on 2 January local time.
    scheduler.add_cron("jakarta", *expr, find_zone("Asia/Jakarta"), record("j"));
    // 00:30 in Jakarta (UTC+7) is 17:30 UTC the day before.
    EXPECT_EQ(text(*scheduler.next_wakeup()), "2024-01-01T17:30:00Z");
}

// Two adds, one remove and one clear give four calls. "b" is still in the table when clear() runs,
// so that call has something to change. The driver depends on this hook to re-arm its timer for an
// earlier job.
TEST_F(SchedulerTest, ChangesAreAnnounced) {
    int changes = 0;
    scheduler.set_on_change([&] { ++changes; });
    scheduler.add_interval("a", 1s, record("a"));
    ASSERT_TRUE(scheduler.add_cron("b", "@hourly", record("b")));
    scheduler.remove("a");
    scheduler.clear();
    EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace kelm::scheduler
