// The pollers' delivery of a batch into a real flow engine (refusals stop
// the batch, each record's verdict counted), their timers, one poll
// through a stand-in source recorded on the status board, and the runner
// that follows the engine's deploys.
#include "engine/pollers/poller_runner.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <date/date.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/schedule/schedule_test_support.hpp"
#include "flow/model/model_test_support.hpp"
#include "flow/records/on_pool.hpp"
#include "sources/poll/poll_test_support.hpp"

namespace kelm::pipeline::pollers {
namespace {

using namespace std::chrono_literals;
using core::test_support::LogCapture;
using executor::testing::pipeline_with;
using executor::testing::RunDouble;
using executor::testing::Runtime;
using nlohmann::json;
using schedule::testing_support::eventually;

PollSpec spec_with(sources::poll::PollTiming timing, bool imap = false) {
    PollSpec spec;
    spec.node_id = "n-poll";
    spec.source_id = "inbox";
    if (imap) spec.settings = sources::poll::ImapSource{};
    spec.timing = std::move(timing);
    return spec;
}

class PollersTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::make_unique<Runtime>(2);
        engine_ = PipelineExecutor::create(ExecutorParts{.runtime = runtime_->executor(), .runner = runs_->runner()});
    }
    void TearDown() override {
        install_polled_sources({});
        runs_->hold = false;
        EXPECT_TRUE(executor::testing::close_and_drain(*engine_));
        runtime_.reset();
    }
    Result<DeliveryTally> deliver(std::vector<json> records, std::chrono::milliseconds limit = 10s) {
        return runtime_->run(PollerTask::run(std::move(records), engine_, "sftp", "drop", limit));
    }

    // One IMAP source of this cron deployed, its polls counted by a stand-in,
    // and the runner started on a manual clock at kMidnight.
    struct CronPoller {
        std::shared_ptr<std::atomic<int>> polls;
        std::shared_ptr<schedule::testing_support::ManualRunnerClock> clock;
        std::future<void> ended;
    };
    CronPoller start_cron_poller(const std::string& name, const std::string& cron) {
        auto polls = std::make_shared<std::atomic<int>>(0);
        PolledSources sources;
        sources.imap = [polls](const PollSpec&, std::shared_ptr<PipelineExecutor>,
                               PollReport&) -> boost::asio::awaitable<Result<void>> {
            ++*polls;
            co_return Result<void>{};
        };
        install_polled_sources(sources);
        auto clock = std::make_shared<schedule::testing_support::ManualRunnerClock>(kMidnight);
        schedule::testing_support::deploy_sources(
            *engine_,
            {{"imap:" + name,
              pipeline::model::test_support::flow_node(
                  "r-" + name, "source",
                  json{{"imap", sources::poll::test_support::imap_object({{"cron", cron}, {"timezone", "UTC"}})}})}});
        auto strand = boost::asio::make_strand(runtime_->executor());
        auto ended = boost::asio::co_spawn(strand, PollerRunner::run(engine_, PollerRunnerOptions{.clock = clock}),
                                           boost::asio::use_future);
        return {std::move(polls), std::move(clock), std::move(ended)};
    }
    // The end of the notifications ends the runner and aborts its loops.
    void stop_runner(std::future<void>& ended, schedule::testing_support::ManualRunnerClock& clock) {
        engine_->flow_state().deploy_notifications().close();
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return !clock.wait_for_sleepers(1, 0ms); }));
    }
    static constexpr std::chrono::system_clock::time_point kMidnight =
        std::chrono::system_clock::time_point(date::sys_days(date::year(2024) / 6 / 1));

    std::shared_ptr<RunDouble> runs_ = std::make_shared<RunDouble>();
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<PipelineExecutor> engine_;
};

TEST_F(PollersTest, DeliversABatchAndCountsEachVerdict) {
    auto empty = deliver({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, DeliveryTally{});

    engine_->install_pipelines({{"sftp:drop", pipeline_with("sftp:drop", {"n"})}});
    auto done = deliver({json{{"a", 1}}, json{{"a", 2}}});
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (DeliveryTally{.done = 2}));
    ASSERT_EQ(runs_->runs().size(), 2u);
    EXPECT_EQ(runs_->runs()[0].source, "sftp");
    EXPECT_EQ(runs_->runs()[0].machine_id, "drop");

    // Records not settled within the limit count as retry with their message.
    runs_->hold = true;
    auto slow = deliver({json{{"a", 3}}}, 50ms);
    ASSERT_TRUE(slow);
    EXPECT_EQ(*slow,
              (DeliveryTally{.first_message = "the pipeline did not settle the record in 10 minutes", .retry = 1}));
}

TEST_F(PollersTest, ARefusalEndsTheBatchAndIsTheResult) {
    auto refused = deliver({json{{"a", 1}}, json{{"a", 2}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no deployed source matches sftp:drop (redeploy in progress?)");
    EXPECT_TRUE(runs_->runs().empty());
    engine_->install_pipelines({{"sftp:drop", pipeline_with("sftp:drop", {"n"})}});
    EXPECT_TRUE(executor::testing::close_and_drain(*engine_));
    auto closed = deliver({json{{"a", 1}}});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "pipeline executor is shut down");
}

TEST(PollerTimers, WaitForTheIntervalOrTheNextFireTime) {
    std::istringstream in("2024-03-01T10:14:30");
    std::chrono::system_clock::time_point now;
    in >> date::parse("%FT%T", now);
    using sources::poll::CronTiming;
    using sources::poll::PollTiming;
    struct Case {
        const char* what;
        PollTiming timing;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {"interval", PollTiming{.interval_secs = 300}, 300s},
        {"cron", PollTiming{.cron = CronTiming{"*/15 * * * *", "UTC"}}, 30s},
        {"cron in a zone", PollTiming{.cron = CronTiming{"0 18 * * *", "Asia/Jakarta"}}, 45min + 30s},
        {"zone with blanks", PollTiming{.cron = CronTiming{"*/15 * * * *", " UTC "}}, 30s},
        {"unknown zone", PollTiming{.cron = CronTiming{"*/15 * * * *", "Nowhere/Else"}}, 60s},
        {"bad cron", PollTiming{.cron = CronTiming{"not cron", "UTC"}}, 60s},
        {"no fire time left", PollTiming{.cron = CronTiming{"0 0 1 1 * 2020", "UTC"}}, 60s},
    };
    for (const auto& c : cases) EXPECT_EQ(PollerRunner::next_delay(spec_with(c.timing), now), c.delay) << c.what;
    EXPECT_EQ(schedule_description(spec_with(PollTiming{.interval_secs = 300})), "every 300s");
    EXPECT_EQ(schedule_description(spec_with(PollTiming{.cron = CronTiming{"0 18 * * *", "Asia/Jakarta"}})),
              "cron '0 18 * * *' (Asia/Jakarta)");
}

TEST_F(PollersTest, APollIsLoggedAndKeptOnTheStatusBoard) {
    LogCapture log("kelm_loom::pipeline::pollers");
    const PollSpec spec = spec_with(sources::poll::PollTiming{}, true);
    // The board outlives the test (a node's entry goes only with its loop),
    // so a repeated run counts on from what the last one left.
    const auto earlier = poller_statuses();
    const std::uint64_t polls_before = earlier.contains("n-poll") ? earlier.at("n-poll").polls : 0;
    auto unplugged = runtime_->run(run_source_poll(engine_, spec));
    EXPECT_EQ(unplugged.error, "imap sources cannot be polled in this build");

    engine_->install_pipelines({{"imap:inbox", pipeline_with("imap:inbox", {"n"})}});
    PolledSources sources;
    sources.imap = [](const PollSpec& s, std::shared_ptr<PipelineExecutor> executor,
                      PollReport& report) -> boost::asio::awaitable<Result<void>> {
        std::vector<json> batch;
        batch.push_back(json{{"m", 1}});
        auto tally = co_await PollerTask::run(std::move(batch), executor, std::string("imap"), s.source_id);
        report.items_seen = 1;
        report.items_done = tally ? tally->done : 0;
        report.records = 1;
        report.notes.push_back(std::string("took 1 message"));
        co_return Result<void>{};
    };
    install_polled_sources(sources);
    const PollReport report = runtime_->run(run_source_poll(engine_, spec));
    EXPECT_FALSE(report.error);
    const auto board = poller_statuses();
    ASSERT_TRUE(board.contains("n-poll"));
    const PollerStatus& status = board.at("n-poll");
    EXPECT_EQ(status.polls, polls_before + 2);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.kind, "imap");
    EXPECT_EQ(status.schedule, "every 60s");
    ASSERT_TRUE(status.last);
    EXPECT_EQ(status.last->to_json_text(),
              "{\"at\":\"" + report.at +
                  "\",\"items_seen\":1,\"items_done\":1,\"items_failed\":0,\"items_retry\":0,\"records\":1,"
                  "\"error\":null,\"notes\":[\"took 1 message\"]}");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning: imap source 'inbox': imap sources cannot be polled in this build",
                               "info: imap source 'inbox': 1 new, 1 done, 0 failed, 0 to retry, 1 record(s)"}));
}

// A poll asked for while the same node is being polled waits its turn: both
// would otherwise read the same unsettled items and deliver them twice.
TEST_F(PollersTest, PollsOfOneNodeTakeTurns) {
    struct Inside {
        std::mutex mu;
        int now = 0;
        int most = 0;
    };
    auto inside = std::make_shared<Inside>();
    PolledSources sources;
    sources.imap = [inside](const PollSpec&, std::shared_ptr<PipelineExecutor>,
                            PollReport& report) -> boost::asio::awaitable<Result<void>> {
        {
            std::lock_guard lock(inside->mu);
            inside->most = std::max(inside->most, ++inside->now);
        }
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 50ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
        {
            std::lock_guard lock(inside->mu);
            --inside->now;
        }
        report.items_seen = 1;
        co_return Result<void>{};
    };
    install_polled_sources(sources);
    const PollSpec spec = spec_with(sources::poll::PollTiming{}, true);
    auto first = boost::asio::co_spawn(runtime_->executor(), run_source_poll(engine_, spec), boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime_->executor(), run_source_poll(engine_, spec), boost::asio::use_future);
    EXPECT_FALSE(first.get().error);
    EXPECT_FALSE(second.get().error);
    EXPECT_EQ(inside->most, 1);
}

// A cron-timed poll waits for its fire time by the wall clock, looking at it
// again at least every 20 s: a timer counts steady time, so one sleep of the
// whole delay would end off the fire time after a stepped clock or a
// suspended host.
TEST_F(PollersTest, ACronTimedPollWaitsForItsFireTimeByTheWallClock) {
    auto [polls, clock, ended] = start_cron_poller("nightly", "0 3 * * *");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(PollerRunner::kFirstPollDelay);
    ASSERT_TRUE(eventually([&] { return clock->slept().size() >= 2; }));
    EXPECT_EQ(polls->load(), 1);
    EXPECT_LE(clock->slept().back(), 20s);

    // Just before the fire time nothing has polled; at it, the poll runs.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::ceil<std::chrono::milliseconds>(kMidnight + 3h - 10s - clock->now()));
    ASSERT_TRUE(eventually([&] { return clock->slept().size() >= 3; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(polls->load(), 1);
    clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return polls->load() == 2; }));
    stop_runner(ended, *clock);
}

// A clock stepped back brings the fire time forward to the first one after
// the new time: a poll every five minutes does not wait out the hour of fire
// times the step gave back.
TEST_F(PollersTest, AClockSteppedBackBringsTheNextFireTimeForward) {
    auto [polls, clock, ended] = start_cron_poller("often", "*/5 * * * *");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(PollerRunner::kFirstPollDelay);
    ASSERT_TRUE(eventually([&] { return polls->load() == 1; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->step(-1h);  // 23:00:03 the day before; the next fire time is 23:05
    for (int look = 0; look < 40 && polls->load() == 1; ++look) {
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(10s);
        ASSERT_TRUE(eventually([&] { return polls->load() == 2 || clock->wait_for_sleepers(1, 0ms); }));
    }
    EXPECT_EQ(polls->load(), 2);
    EXPECT_LT(clock->now(), kMidnight - 50min);
    stop_runner(ended, *clock);
}

// A source removed while its poll is in a step that does not end at the
// stop (a session's close on the pool) stays off the board: the poll ends
// without writing back the entry the redeploy removed.
TEST_F(PollersTest, APollStoppedInItsLastStepLeavesTheBoardAsTheRedeployMadeIt) {
    boost::asio::thread_pool pool(1);
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    PolledSources sources;
    sources.imap = [&pool, entered, released](const PollSpec&, std::shared_ptr<PipelineExecutor>,
                                              PollReport& report) -> boost::asio::awaitable<Result<void>> {
        co_await records::on_pool(pool.get_executor(), [entered, released] {
            entered->set_value();
            released.wait();
            return true;
        });
        report.items_seen = 1;
        co_return Result<void>{};
    };
    install_polled_sources(sources);
    LogCapture log("kelm_loom::pipeline::pollers");
    auto clock = std::make_shared<schedule::testing_support::ManualRunnerClock>(std::chrono::system_clock::now());
    schedule::testing_support::deploy_sources(
        *engine_, {{"imap:gone", pipeline::model::test_support::flow_node(
                                     "r-gone", "source", json{{"imap", sources::poll::test_support::imap_object()}})}});
    auto strand = boost::asio::make_strand(runtime_->executor());
    auto ended = boost::asio::co_spawn(strand, PollerRunner::run(engine_, PollerRunnerOptions{.clock = clock}),
                                       boost::asio::use_future);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(PollerRunner::kFirstPollDelay);
    entered->get_future().wait();
    EXPECT_TRUE(poller_statuses().at("r-gone").running);
    schedule::testing_support::deploy_sources(*engine_, {});
    ASSERT_TRUE(eventually([&] { return !poller_statuses().contains("r-gone"); }));
    release->set_value();
    // The poll's end is logged and its board write made in one turn of the
    // strand: a turn queued after the line runs after that write.
    const std::string done_line = "info: imap source 'gone': 1 new, 0 done, 0 failed, 0 to retry, 0 record(s)";
    ASSERT_TRUE(eventually([&] {
        const auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), done_line) != lines.end();
    }));
    boost::asio::post(strand, boost::asio::use_future).get();
    EXPECT_FALSE(poller_statuses().contains("r-gone")) << "a removed source is back on the board";
    engine_->flow_state().deploy_notifications().close();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    pool.join();
}

TEST_F(PollersTest, TheRunnerRestartsExactlyThePolledSourcesADeployChanged) {
    using sources::poll::test_support::imap_object;
    using sources::poll::test_support::sftp_object;
    // Deploys a flow of polled sources: (node id, route key, settings).
    auto publish = [&](std::vector<std::tuple<std::string, std::string, json>> sources) {
        std::vector<std::pair<std::string, pipeline::model::FlowNode>> nodes;
        for (auto& [node_id, key, settings] : sources)
            nodes.emplace_back(key, pipeline::model::test_support::flow_node(node_id, "source", settings));
        schedule::testing_support::deploy_sources(*engine_, std::move(nodes));
    };
    const auto box = std::make_tuple("r-box", "imap:box", json{{"imap", imap_object()}});
    const auto drop = std::make_tuple("r-drop", "sftp:drop", json{{"sftp", sftp_object({{"interval_secs", 300}})}});
    const auto drop_slower =
        std::make_tuple("r-drop", "sftp:drop", json{{"sftp", sftp_object({{"interval_secs", 600}})}});
    const auto bad = std::make_tuple("r-bad", "sftp:bad", json::object());
    // A manual clock: the loops wait for their first poll until the test ends.
    auto clock = std::make_shared<schedule::testing_support::ManualRunnerClock>(std::chrono::system_clock::now());
    auto strand = boost::asio::make_strand(runtime_->executor());

    LogCapture log("kelm_loom::pipeline::pollers");
    publish({box, drop, bad});
    auto ended = boost::asio::co_spawn(strand, PollerRunner::run(engine_, PollerRunnerOptions{.clock = clock}),
                                       boost::asio::use_future);
    std::vector<std::string> expected{"info: imap source 'box' polling every 60s",
                                      "info: sftp source 'drop' polling every 300s"};
    ASSERT_TRUE(eventually([&] { return log.lines().size() >= 2; }));
    EXPECT_EQ(log.lines(), expected);  // "bad" fails its check: left out silently
    EXPECT_EQ(poller_statuses().at("r-drop"),
              (PollerStatus{.node_id = "r-drop", .id = "drop", .schedule = "every 300s", .kind = "sftp"}));
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    EXPECT_EQ(clock->slept(), (std::vector<std::chrono::milliseconds>{3s, 3s}));

    // One poll of the unchanged source: its entry keeps the count through the deploy.
    const PollSpec box_spec = [&] {
        for (auto& s : collect_poll_specs(*engine_))
            if (s.node_id == "r-box") return s;
        return PollSpec{};
    }();
    runtime_->run(run_source_poll(engine_, box_spec));
    publish({box, drop_slower});
    ASSERT_TRUE(eventually([&] { return log.lines().size() >= 5; }));
    expected.push_back("warning: imap source 'box': imap sources cannot be polled in this build");
    expected.push_back("info: sftp source 'drop' stopped");
    expected.push_back("info: sftp source 'drop' polling every 600s");
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(poller_statuses().at("r-box").polls, 1u);
    EXPECT_TRUE(poller_statuses().at("r-box").last.has_value());
    EXPECT_EQ(poller_statuses().at("r-drop"),
              (PollerStatus{.node_id = "r-drop", .id = "drop", .schedule = "every 600s", .kind = "sftp"}));
    // Only the restarted loop waits its first 3 seconds again.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    // The restarted loop's first wait may be recorded after the two sleepers show.
    ASSERT_TRUE(eventually([&] { return clock->slept().size() >= 3; }));
    EXPECT_EQ(clock->slept(), (std::vector<std::chrono::milliseconds>{3s, 3s, 3s}));

    // A removed source: its loop stops and its entry goes.
    publish({drop_slower});
    ASSERT_TRUE(eventually([&] { return log.lines().size() >= 6; }));
    expected.push_back("info: imap source 'box' stopped");
    EXPECT_EQ(log.lines(), expected);
    EXPECT_FALSE(poller_statuses().contains("r-box"));
    EXPECT_TRUE(clock->wait_for_sleepers(1));

    // The end of the notifications ends the runner and aborts the last loop.
    engine_->flow_state().deploy_notifications().close();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return !clock->wait_for_sleepers(1, 0ms); }));
    EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace kelm::pipeline::pollers
