// The schedule runner under a manual clock and a real flow engine: ticks
// fire at their cron times in their zones (daylight-saving changes
// included), late ticks are skipped and never replayed, refused ticks are
// "not routed", each submitted tick is watched to its verdict, and the
// runner restarts exactly the loops a deploy changed.
#include "engine/schedule/schedule_runner.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <date/date.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log_capture_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "flow/model/model_test_support.hpp"
#include "engine/schedule/schedule_test_support.hpp"

namespace kelm::pipeline::schedule {
namespace {

using namespace std::chrono_literals;
using core::test_support::LogCapture;
using executor::testing::pipeline_with;
using executor::testing::RunDouble;
using executor::testing::Runtime;
using nlohmann::json;
using testing_support::eventually;
using testing_support::ManualRunnerClock;
namespace asio = boost::asio;

// Must equal the logger name the runner uses, or the captures stay empty and the waits on log
// lines time out.
constexpr const char* kLog = "kelm_loom::pipeline::schedule";

// Parses a UTC instant, fractional seconds included, as in 00:07:00.500Z. A malformed string fails
// the test but does not stop it, since the check is an EXPECT.
std::chrono::system_clock::time_point at(const char* rfc3339) {
    std::istringstream in(rfc3339);
    std::chrono::system_clock::time_point tp;
    in >> date::parse("%FT%TZ", tp);
    EXPECT_FALSE(in.fail()) << rfc3339;
    return tp;
}

// Runs a single schedule loop against a real engine whose pipeline runs go to a double. Time moves
// only when a test advances the manual clock, while the engine and the watchers work on real
// threads. Tests therefore wait for a state before they check it or move the clock.
class ScheduleRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::make_unique<Runtime>(2);
        engine_ = PipelineExecutor::create(ExecutorParts{.runtime = runtime_->executor(), .runner = runs_->runner()});
        strand_ = asio::make_strand(runtime_->executor());
    }
    void TearDown() override {
        // The abort is posted to the loop's own strand with a copy of the handle, which shares the
        // signal, so resetting the member below does not affect it.
        if (loop_) asio::post(strand_, [h = *loop_]() mutable { h.abort(); });
        // Runs still held by a test are released before the drain, which would otherwise wait on
        // work that cannot finish.
        runs_->hold = false;
        EXPECT_TRUE(executor::testing::close_and_drain(*engine_));
        loop_.reset();
        // The strand refers to the runtime's execution context, so it is dropped before the
        // runtime is destroyed.
        strand_ = {};
        runtime_.reset();
    }

    // Installing replaces the whole set of routes, so calling this again leaves just the new key,
    // and installing an empty set removes the route.
    void route(const std::string& key) { engine_->install_pipelines({{key, pipeline_with(key, {"n"})}}); }

    // Starts one loop; it is aborted when the test ends.
    void start_loop(ScheduleSpec spec, std::chrono::system_clock::time_point start,
                    std::chrono::milliseconds watch = 5min) {
        // A new clock for each loop keeps sleeper counts and recorded sleeps from mixing with
        // those of an earlier loop in the same test.
        clock_ = std::make_shared<ManualRunnerClock>(start);
        ScheduleRunnerOptions options{.clock = clock_, .watch_limit = watch};
        // Spawning from a coroutine on the strand and blocking on its future means the handle is
        // set when this returns. The block also keeps the captured references valid.
        loop_ = asio::co_spawn(
                    strand_,
                    [&, spec, options]() -> asio::awaitable<LoopHandle> {
                        co_return LoopHandle::spawn(strand_, ScheduleRunner::schedule_loop(engine_, spec, options));
                    },
                    asio::use_future)
                    .get();
    }

    // Moves the clock to `when` once the loop sleeps again.
    void advance_to(const char* when) {
        // Moving the clock before the loop sleeps would let it compute its fire time from the new
        // time and miss the intended tick. A failed ASSERT here leaves this helper only; the test
        // itself goes on.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        // The manual clock moves by a duration, so the target is turned into the distance from its
        // current reading.
        clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(at(when) - clock_->now()));
    }

    static ScheduleSpec spec(std::string node_id, std::string id, std::string cron, std::string zone = "UTC",
                             json payload = json::object()) {
        return ScheduleSpec{std::move(node_id), std::move(id), std::move(cron), std::move(zone), std::move(payload)};
    }

    // Created with the fixture object, before SetUp hands its runner to the engine.
    std::shared_ptr<RunDouble> runs_ = std::make_shared<RunDouble>();
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<PipelineExecutor> engine_;
    asio::any_io_executor strand_;
    std::shared_ptr<ManualRunnerClock> clock_;
    std::optional<LoopHandle> loop_;
};

TEST_F(ScheduleRunnerTest, FiresOnTimeInTwentySecondStepsAndSkipsLateTicksWithoutReplay) {
    route("schedule:minutely");
    LogCapture log(kLog);
    // Starting at 00:00:30, the first fire time is 00:01:00. The 30 s wait exceeds the 20 s step,
    // so it is split into sleeps of 20 s and 10 s.
    start_loop(spec("n-min", "minutely", "* * * * *"), at("2024-03-01T00:00:30Z"));

    advance_to("2024-03-01T00:00:50Z");  // first step of the 30 s wait: 20 s
    advance_to("2024-03-01T00:01:00Z");
    ASSERT_TRUE(runs_->wait_runs(1));
    EXPECT_EQ(runs_->runs()[0].source, "schedule");
    EXPECT_EQ(runs_->runs()[0].machine_id, "minutely");
    EXPECT_EQ(runs_->runs()[0].value["_schedule"]["scheduled_for"], "2024-03-01T00:01:00+00:00");
    // The run being seen is not enough: the verdict reaches the board through the watcher a little
    // later, hence the polling.
    ASSERT_TRUE(eventually([] { return ScheduleRunner::last_tick("n-min")->result == "done"; }));
    EXPECT_EQ(ScheduleRunner::last_tick("n-min")->invocation_id, runs_->runs()[0].invocation_id);
    EXPECT_EQ(clock_->slept().front(), 20s);
    EXPECT_EQ(clock_->slept().at(1), 10s);

    // Exactly 60 s late still fires.
    advance_to("2024-03-01T00:03:00Z");
    // The tick was due at 00:02:00 and the clock jumped to 00:03:00. A lateness of 60 s does not
    // exceed the limit, so it is submitted under its original time.
    ASSERT_TRUE(runs_->wait_runs(2));
    EXPECT_EQ(runs_->runs()[1].value["_schedule"]["scheduled_for"], "2024-03-01T00:02:00+00:00");

    // A suspension across several fire times: one warning, nothing submitted,
    // and the loop goes on with the first fire time after the wake-up.
    ASSERT_TRUE(eventually([] { return ScheduleRunner::last_tick("n-min")->result == "done"; }));
    // From 00:03:00 the next fire time is 00:04:00, and the loop wakes 180.5 s after it, reported
    // as 180 s. The ticks of 00:05, 00:06 and 00:07 are jumped over without entries of their own.
    advance_to("2024-03-01T00:07:00.500Z");
    ASSERT_TRUE(eventually([] { return ScheduleRunner::last_tick("n-min")->result == "skipped"; }));
    // Whole-struct equality also checks that the invocation id is unset, so a skipped tick is
    // shown not to have been submitted.
    EXPECT_EQ(*ScheduleRunner::last_tick("n-min"),
              (ScheduleStatus{.scheduled_for = "2024-03-01T00:04:00+00:00",
                              .result = "skipped",
                              .error = "missed by 180s; missed ticks are not replayed"}));
    advance_to("2024-03-01T00:09:00.500Z");  // 60.5 s late: skipped as missed by 60 whole seconds
    ASSERT_TRUE(
        eventually([] { return ScheduleRunner::last_tick("n-min")->scheduled_for == "2024-03-01T00:08:00+00:00"; }));
    EXPECT_EQ(ScheduleRunner::last_tick("n-min")->error, "missed by 60s; missed ticks are not replayed");
    // Still the two runs from before the suspension: neither late tick reached the engine.
    EXPECT_EQ(runs_->runs().size(), 2u);

    // The capture also holds the info lines of settled ticks, so warnings are picked out to show
    // there is one for each skip and none for the jumped ticks.
    std::vector<std::string> warnings;
    for (const auto& line : log.lines())
        if (line.starts_with("warning:")) warnings.push_back(line);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "warning: schedule 'minutely': tick for 2024-03-01T00:04:00+00:00 missed by 180s (host suspended, "
                  "clock stepped or connector busy); not replayed",
                  "warning: schedule 'minutely': tick for 2024-03-01T00:08:00+00:00 missed by 60s (host suspended, "
                  "clock stepped or connector busy); not replayed"}));
}

// A wall clock stepped back while a tick was being handed over (a full lane,
// an NTP step) must not bring that tick round again.
TEST(ScheduleNextFire, NeverAgainAtOrBeforeTheTickTakenLast) {
    const ScheduleSpec spec{"n", "minutely", "* * * * *", "UTC", json::object()};
    const auto timing = sources::schedule::parse_time_zone(spec);
    ASSERT_TRUE(timing);
    // Each row gives the clock reading, the tick taken last and the fire time expected. In the row
    // with the clock at 00:00:10 and 00:02:00 taken last, the later of the two is the starting
    // point, giving 00:03:00. In the last row the clock at 00:05:30 is the later one, giving
    // 00:06:00.
    const struct {
        const char* name;
        const char* now;
        std::optional<const char*> last_taken;
        const char* expected;
    } cases[] = {
        {"first tick", "2024-03-01T00:00:50Z", std::nullopt, "2024-03-01T00:01:00Z"},
        {"after the tick, on time", "2024-03-01T00:01:00Z", "2024-03-01T00:01:00Z", "2024-03-01T00:02:00Z"},
        {"clock stepped back 3 s", "2024-03-01T00:00:57Z", "2024-03-01T00:01:00Z", "2024-03-01T00:02:00Z"},
        {"clock stepped back past a tick", "2024-03-01T00:00:10Z", "2024-03-01T00:02:00Z", "2024-03-01T00:03:00Z"},
        {"clock ahead of the last tick", "2024-03-01T00:05:30Z", "2024-03-01T00:01:00Z", "2024-03-01T00:06:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::chrono::system_clock::time_point> last;
        if (c.last_taken) last = at(*c.last_taken);
        const auto next = ScheduleRunner::next_fire(*timing, at(c.now), last);
        // Must hold before the value is read below: an empty optional means the schedule never
        // fires again.
        ASSERT_TRUE(next);
        EXPECT_EQ(std::chrono::system_clock::time_point(next->instant), at(c.expected));
    }
}

// Walks an hourly Berlin schedule through both changes of 2024. In March the offset goes from
// +01:00 to +02:00, so local 01:00 and 03:00 are one real hour apart. In October it goes back, and
// local 02:00 occurs twice.
TEST_F(ScheduleRunnerTest, FireTimesFollowTheZoneAcrossDaylightSavingChanges) {
    route("schedule:berlin");
    // The payload carries its own "_schedule" value to show that the runner's object replaces it,
    // while "site" passes through unchanged.
    start_loop(spec("n-ber", "berlin", "0 * * * *", "Europe/Berlin", json{{"site", "b"}, {"_schedule", 1}}),
               at("2024-03-30T23:30:00Z"));
    advance_to("2024-03-31T00:00:00Z");
    advance_to("2024-03-31T01:00:00Z");  // 02:00 does not exist that night: 03:00 summer time follows 01:00
    advance_to("2024-10-26T23:59:30Z");  // a late tick skipped on the way
    advance_to("2024-10-27T00:00:00Z");  // 02:00 summer time
    // 02:00 winter time repeats the hour that just fired: the cron component
    // fires a repeated time once, so nothing is submitted now.
    advance_to("2024-10-27T01:00:00Z");
    // Once the loop sleeps again it has seen 01:00Z and found nothing due, so the board can be
    // read at once: a wrongly fired tick would have replaced the entry by now.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(ScheduleRunner::last_tick("n-ber")->scheduled_for, "2024-10-27T02:00:00+02:00");
    advance_to("2024-10-27T02:00:00Z");  // 03:00 winter time
    // Two runs in March and two in October. The tick skipped on the jump between them adds none.
    ASSERT_TRUE(runs_->wait_runs(4));
    std::vector<std::string> labels;
    for (const auto& ran : runs_->runs()) labels.push_back(ran.value["_schedule"]["scheduled_for"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00",
                                                "2024-10-27T02:00:00+02:00", "2024-10-27T03:00:00+01:00"}));
    // The first tick is local 01:00 at +01:00, which is midnight UTC. The date fields fit the
    // zone's calendar day, with 30 March as the previous date.
    const json first = runs_->runs()[0].value;
    EXPECT_EQ(first["site"], "b");
    EXPECT_EQ(first["_schedule"]["scheduled_for_utc"], "2024-03-31T00:00:00Z");
    EXPECT_EQ(first["_schedule"]["date"], "2024-03-31");
    EXPECT_EQ(first["_schedule"]["previous_date"], "2024-03-30");
    EXPECT_EQ(first["_schedule"]["timezone"], "Europe/Berlin");
}

// No route is installed, so the engine refuses the submit. The loop must record that and go back
// to sleep instead of ending.
TEST_F(ScheduleRunnerTest, ATickWithoutADeployedRouteIsNotRoutedAndTheLoopCarriesOn) {
    LogCapture log(kLog);
    start_loop(spec("n-none", "orphan", "* * * * *"), at("2024-03-01T00:00:50Z"));
    advance_to("2024-03-01T00:01:00Z");
    // The refusal is recorded before the loop sleeps again, so this wait is enough and the board
    // needs no polling.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(*ScheduleRunner::last_tick("n-none"),
              (ScheduleStatus{.scheduled_for = "2024-03-01T00:01:00+00:00",
                              .result = "not routed",
                              .error = "no deployed source matches this schedule (redeploy in progress?)"}));
    // Comparing the whole capture shows that a refused tick gets no watcher, which would have
    // logged a second line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: schedule 'orphan' tick 2024-03-01T00:01:00+00:00 not "
                                                    "delivered: no deployed source matches this schedule (redeploy "
                                                    "in progress?)"});
}

TEST_F(ScheduleRunnerTest, TheWatchGivesUpOnAnUnsettledTickWithoutBlockingTheLoop) {
    route("schedule:slow");
    // Held runs do not settle, so the watcher can finish only by reaching its limit.
    runs_->hold = true;
    LogCapture log(kLog);
    // The 50 ms limit passes in real time: the watcher is given a duration and not the manual
    // clock, so advancing the clock does not shorten it.
    start_loop(spec("n-slow", "slow", "* * * * *"), at("2024-03-01T00:00:50Z"), 50ms);
    advance_to("2024-03-01T00:01:00Z");
    // The loop sleeps towards the next tick while the first is still in flight.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    // The entry written at submit is already "pending" but has no error, so the error appearing
    // marks the moment the watcher gave up.
    ASSERT_TRUE(eventually([] { return ScheduleRunner::last_tick("n-slow")->error.has_value(); }));
    const auto status = *ScheduleRunner::last_tick("n-slow");
    EXPECT_EQ(status.result, "pending");
    EXPECT_EQ(status.error, "still running after 5 min");
    EXPECT_TRUE(status.invocation_id.has_value());
    EXPECT_EQ(log.lines().back(),
              "warning: schedule 'slow' tick 2024-03-01T00:01:00+00:00: pending: still running after 5 min");
}

// A tick that settles after a later one was recorded leaves the later one
// on the board: it is the schedule's most recent tick.
TEST_F(ScheduleRunnerTest, ASlowTicksVerdictLeavesTheLaterTickOnTheBoard) {
    // Both kinds of later tick carry no invocation id, which is what keeps the first tick's
    // verdict from matching them. The skipped one is 90 s late: due at 00:02:00, seen at 00:03:30.
    const struct {
        const char* name;
        bool unroute;
        const char* advance_to;
        ScheduleStatus later;
    } cases[] = {
        {"a skipped tick", false, "2024-03-01T00:03:30Z",
         ScheduleStatus{.scheduled_for = "2024-03-01T00:02:00+00:00",
                        .result = "skipped",
                        .error = "missed by 90s; missed ticks are not replayed"}},
        {"a tick without a route", true, "2024-03-01T00:02:00Z",
         ScheduleStatus{.scheduled_for = "2024-03-01T00:02:00+00:00",
                        .result = "not routed",
                        .error = "no deployed source matches this schedule (redeploy in progress?)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The board outlives a loop and keeps its entries, so each case gets its own node id and
        // cannot pass on the other's status.
        const std::string node = std::string("n-") + (c.unroute ? "unrouted" : "skipped");
        route("schedule:slow");
        // Set again on each pass, since the previous one released its runs.
        runs_->hold = true;
        // A capture per case keeps the settled line of the first case from satisfying the wait in
        // the second, as both log the same text.
        LogCapture log(kLog);
        start_loop(spec(node, "slow", "* * * * *"), at("2024-03-01T00:00:50Z"));
        // The double counts starts across cases, so the wait below is for one more than the count
        // so far.
        const int started_before = runs_->started.load();
        advance_to("2024-03-01T00:01:00Z");
        // The first tick must have started before its route is removed; otherwise it could be
        // refused too and there would be no slow verdict to test.
        ASSERT_TRUE(runs_->wait_started(started_before + 1));
        if (c.unroute) engine_->install_pipelines({});
        advance_to(c.advance_to);
        // Sleeping again means the later tick has been handled and recorded, while the first is
        // still held.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        EXPECT_EQ(*ScheduleRunner::last_tick(node), c.later);
        runs_->hold = false;
        // The first tick's verdict should not show on the board, so its log line is what tells the
        // test that the watcher received it.
        const std::string settled = "info: schedule 'slow' tick 2024-03-01T00:01:00+00:00: done";
        ASSERT_TRUE(eventually([&] {
            const auto lines = log.lines();
            return std::find(lines.begin(), lines.end(), settled) != lines.end();
        }));
        EXPECT_EQ(*ScheduleRunner::last_tick(node), c.later);
        // Each pass ends its own loop on the strand. Clearing the member afterwards leaves
        // TearDown nothing to abort.
        asio::post(strand_, [h = *loop_]() mutable { h.abort(); });
        loop_.reset();
    }
}

// Covers the two ways a loop ends by itself: an unknown zone is an error found before the first
// tick, and a cron expression with no future match is a warning from the search for a fire time.
TEST_F(ScheduleRunnerTest, BadTimingEndsTheLoopWithItsReason) {
    LogCapture log(kLog);
    start_loop(spec("n-bad", "bad", "* * * * *", "Mars/Olympus"), at("2024-03-01T00:00:00Z"));
    ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: schedule 'bad': unknown time zone 'Mars/Olympus' (use an "
                                                    "IANA name such as Asia/Jakarta or UTC)"});
    LogCapture past(kLog);
    // The sixth field limits the year to 2020, and the clock starts in 2024, so no fire time is
    // left.
    start_loop(spec("n-past", "past", "0 0 1 1 * 2020"), at("2024-03-01T00:00:00Z"));
    ASSERT_TRUE(eventually([&] { return !past.lines().empty(); }));
    EXPECT_EQ(past.lines(), std::vector<std::string>{"warning: schedule 'past': no upcoming fire time; stopping"});
}

TEST_F(ScheduleRunnerTest, TheRunnerRestartsExactlyTheSchedulesADeployChanged) {
    auto publish = [&](std::vector<pipeline::model::FlowNode> nodes) {
        std::vector<std::pair<std::string, pipeline::model::FlowNode>> sources;
        // The key is built into a temporary string before the node is moved into the pair, so
        // reading the id in the same call is fine.
        for (auto& n : nodes) sources.emplace_back("schedule:" + n.id, std::move(n));
        testing_support::deploy_sources(*engine_, std::move(sources));
    };
    using pipeline::model::test_support::flow_node;
    // Fire times decades away: the runner reads the real clock, and a tick
    // while the test runs (at the top of an hour) would add a line.
    const json daily{{"cron", "30 0 1 1 * 2099"}};
    const json hourly{{"cron", "0 0 1 1 * 2099"}};
    LogCapture log(kLog);
    publish(
        {flow_node("a", "source", daily), flow_node("b", "source", hourly), flow_node("c", "source", json::object())});
    // Uses the default options, hence the system clock. The future lets the test see the runner
    // end after the channel closes.
    auto ended = asio::co_spawn(strand_, ScheduleRunner::run(engine_), asio::use_future);
    const std::vector<std::string> started{
        "info: schedule 'a' running: '30 0 1 1 * 2099' (UTC); missed ticks while down are not replayed",
        "info: schedule 'b' running: '0 0 1 1 * 2099' (UTC); missed ticks while down are not replayed"};
    ASSERT_TRUE(eventually([&] { return log.lines().size() >= 2; }));
    // The order is fixed as well: wanted schedules are started from a map sorted by node id, so
    // "a" comes before "b".
    EXPECT_EQ(log.lines(), started);  // "c" fails its check: left out silently

    // The cron of "b" stays the same and just its payload changes, which must be enough for a
    // restart. "a" is unchanged and must log nothing.
    publish({flow_node("a", "source", daily),
             flow_node("b", "source", json{{"cron", "0 0 1 1 * 2099"}, {"payload", {{"k", 1}}}})});
    ASSERT_TRUE(eventually([&] { return log.lines().size() >= 4; }));
    std::vector<std::string> expected = started;
    expected.push_back("info: schedule 'b' stopped");
    expected.push_back("info: schedule 'b' running: '0 0 1 1 * 2099' (UTC); missed ticks while down are not replayed");
    EXPECT_EQ(log.lines(), expected);

    publish({flow_node("b", "source", json{{"cron", "0 0 1 1 * 2099"}, {"payload", {{"k", 1}}}})});
    ASSERT_TRUE(eventually([&] { return log.lines().size() >= 5; }));
    expected.push_back("info: schedule 'a' stopped");
    EXPECT_EQ(log.lines(), expected);

    // A deploy that changes nothing logs nothing: the removal after it is the next line.
    publish({flow_node("b", "source", json{{"cron", "0 0 1 1 * 2099"}, {"payload", {{"k", 1}}}})});
    // There is no event to wait for when nothing should happen. The pause gives the runner time to
    // handle this deploy by itself; notifications that are pending together are merged into one
    // synchronisation, and the unchanged deploy would then go untested.
    std::this_thread::sleep_for(300ms);
    publish({});
    ASSERT_TRUE(eventually([&] { return log.lines().size() >= 6; }));
    expected.push_back("info: schedule 'b' stopped");
    EXPECT_EQ(log.lines(), expected);

    // Closing the channel is what makes the runner return. The bounded wait turns a runner that
    // hangs into a failed check.
    engine_->flow_state().deploy_notifications().close();
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace kelm::pipeline::schedule
