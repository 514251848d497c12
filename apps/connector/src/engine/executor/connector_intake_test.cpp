/*
 * Drives the intake through a real engine whose runs are played by a double that can be held, and
 * whose sink state is a flag the tests flip. Each test starts the engine, installs its routes and
 * then hands records over from a separate thread. The results are read from four places: the
 * returned Result, the acknowledgement, the engine's counters and the reported failures. Lane
 * tests hold the runs first, so that one worker and a queue of sixteen give an exact point at
 * which the lane is full.
 */
#include "engine/executor/connector_intake.hpp"

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace testing;

// The fixed default time makes two calls with the same arguments yield equal records, so a test
// can rebuild the expected JSON instead of keeping the record it moved away.
core::CanonicalMachineData machine_record(std::string source, std::string machine,
                                          std::int64_t ts_ms = 1'700'000'000'000) {
    core::CanonicalMachineData record;
    record.source = std::move(source);
    record.machine.id = std::move(machine);
    record.timestamp = core::Instant::from_unix_millis(ts_ms);
    return record;
}

// Polled records come from a thread of their own, as an adapter's poll
// thread hands them over; the runtime has one thread.
class IntakeTest : public ::testing::Test {
protected:
    // Called by each test rather than by SetUp, because the lane tests pass their own settings.
    // The 400ms hold leaves room for a sink that drains in time and keeps the loss test short; the
    // flag answers for every source and machine alike.
    void start(ExecutorSettings settings = {}) {
        engine_ = PipelineExecutor::create(ExecutorParts{
            .settings = std::move(settings),
            .runtime = runtime_.executor(),
            .runner = runs_->runner(),
            .sink_full = [this](std::string_view, std::string_view) { return sink_full_.load(); },
            .intake_waits = IntakeWaits{.hold = 400ms, .recheck = 10ms},
        });
    }
    void TearDown() override {
        // Released before the drain: a run still held, for instance after a failed assertion,
        // would keep the engine from draining.
        runs_->hold = false;
        if (engine_) {
            EXPECT_TRUE(close_and_drain(*engine_));
        }
    }
    // Hands the record over on a poll thread and waits for the hand-over.
    Result<void> poll(core::CanonicalMachineData record, std::optional<core::Ack> ack = std::nullopt,
                      std::optional<std::chrono::milliseconds> lane_wait = std::nullopt) {
        // Written on the poll thread and read after the join, which orders the two accesses, so no
        // lock is needed.
        Result<void> taken;
        std::thread poller(
            [&] { taken = engine_->dispatch_connector_record(std::move(record), std::move(ack), lane_wait); });
        poller.join();
        return taken;
    }

    // Members are destroyed in reverse order: the engine's handle goes first, while the flag its
    // sink check reads and the runtime it runs on still exist. Keep `engine_` last.
    Runtime runtime_{1};
    std::shared_ptr<RunDouble> runs_ = std::make_shared<RunDouble>();
    std::atomic<bool> sink_full_{false};
    std::shared_ptr<PipelineExecutor> engine_;
};

TEST_F(IntakeTest, ARecordOfACatchAllOnlySourceRunsThere) {
    start();
    engine_->install_pipelines({{"*", pipeline_with("*", {"a"})}});
    auto [ack, receiver] = core::Ack::create();
    // The odd 123ms would reveal a time cut to whole seconds on its way into the frame.
    EXPECT_TRUE(poll(machine_record("modbus", "press-1", 1'700'000'000'123), std::move(ack)));
    ASSERT_EQ(receiver.wait_for(10s)->outcome, core::AckOutcome::Done);
    const auto run = runs_->runs().at(0);
    EXPECT_EQ(run.pipeline, "*");
    EXPECT_EQ(run.source, "modbus");
    EXPECT_EQ(run.machine_id, "press-1");
    // The frame carries the record's own time and its JSON form.
    EXPECT_EQ(run.ts, core::Instant::from_unix_millis(1'700'000'000'123));
    EXPECT_EQ(run.value, core::record_to_json_value(machine_record("modbus", "press-1", 1'700'000'000'123)));
}

TEST_F(IntakeTest, AnUnroutedRecordIsAcknowledgedAndKeptForTheEditor) {
    start();
    engine_->install_pipelines({{"other:*", pipeline_with("other:*", {"a"})}});
    auto [ack, receiver] = core::Ack::create();
    EXPECT_TRUE(poll(machine_record("modbus", "press-1"), std::move(ack)));
    // No wait is needed: an unrouted record is settled inside the dispatch, before the poll thread
    // is joined.
    EXPECT_EQ(receiver.try_get()->outcome, core::AckOutcome::Done);
    EXPECT_EQ(engine_->stats().unrouted.load(), 1u);
    ASSERT_TRUE(engine_->last_records().get("modbus", "press-1"));
    EXPECT_EQ(engine_->last_records().get("modbus", "press-1")->get(),
              core::record_to_json_value(machine_record("modbus", "press-1")));
    EXPECT_TRUE(runs_->runs().empty());
}

TEST_F(IntakeTest, AFullSinkSendsARedeliverableRecordBackAtOnce) {
    start();
    engine_->install_pipelines({{"nats:*", pipeline_with("nats:*", {"a"})}});
    sink_full_ = true;
    auto [ack, receiver] = core::Ack::create();
    // The return value and the acknowledgement both tell of the refusal, and nothing was enqueued,
    // so a redelivery starts afresh.
    const auto taken = poll(machine_record("nats", "m"), std::move(ack));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "a sink is full; the record was sent back");
    EXPECT_EQ(receiver.try_get()->outcome, core::AckOutcome::Retry);
    EXPECT_EQ(engine_->stats().backpressured.load(), 1u);
    EXPECT_EQ(engine_->stats().enqueued.load(), 0u);
}

TEST_F(IntakeTest, APolledRecordWaitsForAFullSinkThatDrains) {
    start();
    engine_->install_pipelines({{"modbus:*", pipeline_with("modbus:*", {"a"})}});
    sink_full_ = true;
    // Taken before the drain thread starts, so its 150ms sleep lies wholly inside the measured
    // time.
    const auto began = std::chrono::steady_clock::now();
    std::thread drain([this] {
        std::this_thread::sleep_for(150ms);
        sink_full_ = false;
    });
    EXPECT_TRUE(poll(machine_record("modbus", "m")));
    drain.join();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
    ASSERT_TRUE(runs_->wait_runs(1));
    // One held record counts once, although the sink is looked at about fifteen times in 150ms at
    // a 10ms recheck.
    EXPECT_EQ(engine_->stats().backpressured.load(), 1u);
    EXPECT_EQ(engine_->stats().backpressure_lost.load(), 0u);
}

TEST_F(IntakeTest, APolledRecordIsLostWhenTheSinkStaysFull) {
    start();
    engine_->install_pipelines({{"modbus:*", pipeline_with("modbus:*", {"a"})}});
    sink_full_ = true;
    // Set up before the poll, since the failure is reported during it.
    FailuresKept reported;
    // The drop counter does not belong to this engine, and other tests raise it too, so the
    // difference is compared and not the total.
    const auto drops_before = engine_drops().load();
    const auto began = std::chrono::steady_clock::now();
    const auto taken = poll(machine_record("modbus", "m"));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message,
              "record from 'modbus' dropped: a sink stayed full (on_full: block) for 0.4s and this source cannot be "
              "re-read");
    EXPECT_EQ(engine_->stats().backpressured.load(), 1u);
    EXPECT_EQ(engine_->stats().backpressure_lost.load(), 1u);
    EXPECT_EQ(engine_drops().load(), drops_before + 1);
    EXPECT_EQ(engine_->stats().enqueued.load(), 0u);
    const auto failures = reported.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].node_id, "backpressure");
    EXPECT_EQ(failures[0].error,
              "record from 'modbus' dropped: a sink stayed full (on_full: block) for 0.4s and this source cannot be "
              "re-read");
}

// With one worker and a capacity of 16, the lane takes 1 + 16 = 17 of the 18 records.
TEST_F(IntakeTest, AFullLaneHoldsThePollThreadNotTheRuntime) {
    ExecutorSettings settings;
    settings.executor.workers = 1;
    settings.executor.queue_capacity = 16;
    start(settings);
    engine_->install_pipelines(
        {{"modbus:*", pipeline_with("modbus:*", {"a"})}, {"http:*", pipeline_with("http:*", {"b"})}});
    // Must be set before the first record arrives, or runs would finish and free places in the
    // lane.
    runs_->hold = true;
    // One record runs (held), sixteen fill the lane, the next one waits.
    std::atomic<int> handed{0};
    // One thread hands over all 18 in turn, without `poll`, which starts a thread for each record
    // and would block the test itself on the last. The index in the machine name lets the order be
    // checked at the end.
    std::thread poller([&] {
        for (int i = 0; i < 18; ++i) {
            auto record = machine_record("modbus", "m");
            record.machine.name = std::to_string(i);
            engine_->dispatch_connector_record(std::move(record), std::nullopt);
            handed.fetch_add(1);
        }
    });
    ASSERT_TRUE(runs_->wait_started(1));
    // A slow machine may take a while over the first seventeen; the 18th stays held after them.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handed.load() < 17 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Gives an 18th record that was wrongly let in time to show up in the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handed.load(), 17);

    // The runtime's only thread still serves other senders meanwhile.
    ASSERT_TRUE(runtime_.run(engine_->submit(frame_of("http", "x"))));

    runs_->hold = false;
    poller.join();
    // The 18 polled records and the one submitted over http make 19 runs.
    ASSERT_TRUE(runs_->wait_runs(19));
    int next = 0;
    for (const auto& run : runs_->runs()) {
        if (run.source != "modbus") continue;
        // The http run may fall anywhere among the others, so it is skipped above and `next`
        // advances on modbus runs alone: names 0 to 17 in order prove that the held record kept
        // its place.
        EXPECT_EQ(run.value["machine"]["name"], std::to_string(next++));
    }
    EXPECT_EQ(next, 18);
}

// A caller without an acknowledgement (an inject) waits a bounded time for a
// full lane and learns that its record was dropped.
TEST_F(IntakeTest, ABoundedLaneWaitSaysTheRecordWasDropped) {
    ExecutorSettings settings;
    settings.executor.workers = 1;
    settings.executor.queue_capacity = 16;
    start(settings);
    engine_->install_pipelines({{"modbus:*", pipeline_with("modbus:*", {"a"})}});
    runs_->hold = true;
    // One record runs (held) and sixteen fill the lane.
    ASSERT_TRUE(poll(machine_record("modbus", "m")));
    // The first record must have left the lane before it is filled. The polls below have no bound,
    // so one that found the lane full would block for as long as the runs are held.
    ASSERT_TRUE(runs_->wait_started(1));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(poll(machine_record("modbus", "m")));
    FailuresKept reported;
    const auto drops_before = engine_drops().load();
    // The 50ms bound ends the wait while the runs are still held, so no place can come free. The
    // returned text gives just the reason; the time, 0.05s, stands in the alert.
    const auto taken = poll(machine_record("modbus", "m"), std::nullopt, 50ms);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "record dropped: the lane stayed full");
    // Counted and alerted like a record a full sink kept out.
    EXPECT_EQ(engine_drops().load(), drops_before + 1);
    const auto failures = reported.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].node_id, "backpressure");
    EXPECT_EQ(failures[0].machine_id, "m");
    EXPECT_EQ(failures[0].error, "record from 'modbus' dropped: the lane stayed full for 0.05s");
    runs_->hold = false;
    // The record that got in first and the sixteen queued ones remain to run: 17.
    ASSERT_TRUE(runs_->wait_runs(17));
}

TEST_F(IntakeTest, ARecordDuringShutdownIsSentBack) {
    start();
    engine_->install_pipelines({{"modbus:*", pipeline_with("modbus:*", {"a"})}});
    // Closed with the routes still installed and the sink free, so the record passes both checks
    // and is turned away at the enqueue. TearDown drains the same engine again and expects that to
    // succeed as well.
    ASSERT_TRUE(close_and_drain(*engine_));
    // Opened after the drain, so the expected lines hold the enqueue warning and nothing the
    // shutdown logged.
    core::test_support::LogCapture log("kelm_loom::pipeline::executor");
    auto [ack, receiver] = core::Ack::create();
    const auto taken = poll(machine_record("modbus", "m"), std::move(ack));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "record sent back: pipeline executor is shut down");
    // Retry and not Failed: the record did not run, so its sender may deliver it again.
    EXPECT_EQ(receiver.try_get()->outcome, core::AckOutcome::Retry);
    EXPECT_EQ(engine_->stats().rejected_closed.load(), 1u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning: pipeline enqueue failed: pipeline executor is shut down"});
}

}  // namespace
}  // namespace kelm::pipeline::executor
