#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <string>

#include "core/health_counters.hpp"
#include "scheduler/scheduler.hpp"
#include "sources/runtime/adapter_slot.hpp"
#include "sources/runtime/connector.hpp"
#include "sources/runtime/schedule_hooks.hpp"
#include "sources/runtime/test_adapters.hpp"
#include "core/log_capture_test_support.hpp"
#include "core/thread_start.hpp"

namespace kelm::connector {
namespace {

using testing_support::RecordingExecutor;
using testing_support::ScriptedAdapter;
using Mode = ScriptedAdapter::Mode;

struct Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingExecutor> engine = std::make_shared<RecordingExecutor>();
    ScriptedAdapter* adapter = nullptr;
    std::unique_ptr<Connector> connector;

    explicit Rig(std::uint64_t interval_ms = 1000, std::uint64_t timeout_ms = 5000,
                 std::optional<std::string> schedule = std::nullopt, bool with_engine = true) {
        ConnectorInputs in;
        in.connector.name = "edge";
        in.connector.poll_interval_ms = interval_ms;
        in.connector.adapter_read_timeout_ms = timeout_ms;
        in.data_dir = std::filesystem::temp_directory_path();
        in.clock = clock;
        auto a = std::make_unique<ScriptedAdapter>("fake-main", std::move(schedule));
        adapter = a.get();
        in.adapters.push_back(std::move(a));
        connector = std::move(*Connector::create(std::move(in)));
        if (with_engine) connector->set_executor(engine);
    }
};

// Waits (in real time) until the loop thread has made `done` true.
template <class F>
void settle_on(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(PollLoopTest, SlowAdapterHitsTheReadDeadline) {
    Rig rig(1000, 5000);
    rig.adapter->set_mode(Mode::block);
    rig.connector->start();
    ASSERT_TRUE(rig.clock->wait_for_waiters(1));  // the loop waits for the call
    rig.clock->advance(4999);
    EXPECT_EQ(rig.connector->adapter_statuses()[0].last_error, std::nullopt);
    rig.clock->advance(1);
    settle_on([&] { return rig.connector->adapter_statuses()[0].last_error.has_value(); });
    const auto st = rig.connector->adapter_statuses()[0];
    EXPECT_EQ(st.last_error, "read timed out after 5s");
    EXPECT_FALSE(st.connected);
    // An overrun is not a crash, and the abandoned cycle still counts.
    EXPECT_TRUE(rig.connector->poller_status().alive);
    EXPECT_EQ(rig.connector->poller_status().panics, 0u);
    rig.adapter->release();
    rig.connector->shutdown();
}

// A read that outlives its deadline keeps the adapter: the polls after it
// wait for it within their own deadline instead of queueing reads behind it,
// which would all run against the peer once it answers again.
TEST(PollLoopTest, AReadStuckPastItsDeadlineGetsNoReadsQueuedBehindIt) {
    auto clock = std::make_shared<ManualClock>();
    auto adapter = std::make_unique<ScriptedAdapter>("fake-main");
    ScriptedAdapter* scripted = adapter.get();
    scripted->set_mode(Mode::block);
    std::atomic<int> handed{0};
    AdapterSlot slot(
        std::move(adapter), [&](const std::string&, sources::AckedRecord) { ++handed; },
        std::make_shared<PollTiming>(1000, 5000), clock);
    // One poll that runs to its deadline; the poll is the clock's only waiter.
    const auto poll_to_its_deadline = [&] {
        auto polled = std::async(std::launch::async, [&] { return slot.poll_once(); });
        EXPECT_TRUE(clock->wait_for_waiters(1));
        clock->advance(5000);
        return polled.get();
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(poll_to_its_deadline(), PollOutcome::timed_out) << i;
    // The first read may reach the adapter only after its poll gave up on it.
    settle_on([&] { return scripted->polls() >= 1; });
    EXPECT_EQ(scripted->polls(), 1);
    EXPECT_EQ(slot.status().last_error, "read timed out after 5s");

    scripted->set_mode(Mode::record);
    scripted->release();
    settle_on([&] { return !slot.busy(); });
    EXPECT_EQ(slot.poll_once(), PollOutcome::ok);
    // The stuck read's record, then this poll's.
    EXPECT_EQ(handed.load(), 2);
    EXPECT_EQ(scripted->polls(), 2);
}

// A stop ends the poll's wait for a read that outlives the stop's bound:
// the slot's end, and so the service's, waits neither for the read nor for
// its deadline a minute later.
TEST(PollLoopTest, AStopEndsAPollWaitingForAStuckRead) {
    auto clock = std::make_shared<ManualClock>();
    auto adapter = std::make_unique<ScriptedAdapter>("fake-main");
    ScriptedAdapter* scripted = adapter.get();
    scripted->set_mode(Mode::block);
    core::test_support::LogCapture log("kelm_loom::connector");
    auto slot = std::make_unique<AdapterSlot>(
        std::move(adapter), [](const std::string&, sources::AckedRecord) {}, std::make_shared<PollTiming>(1000, 60000),
        clock);
    slot->start_task();
    ASSERT_TRUE(clock->wait_for_waiters(1));  // the poll waits for its read
    // The loop may end before the stop looks: its answer is not the point.
    (void)slot->stop_task(0);
    auto ended = std::async(std::launch::async, [&] { slot.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the slot's end waited for the read deadline";
    scripted->release();
    ended.get();
    // A stop is no read failure.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("read timed out"), std::string::npos) << line;
}

// A poll that gave up while the worker was still busy with another call
// (a slow start, an inject) queued nothing: a later stuck read's records
// still come through.
TEST(PollLoopTest, APollThatNeverReachedTheWorkerTakesNoLateRecordsPlace) {
    auto clock = std::make_shared<ManualClock>();
    auto adapter = std::make_unique<ScriptedAdapter>("fake-main");
    ScriptedAdapter* scripted = adapter.get();
    std::atomic<int> handed{0};
    AdapterSlot slot(
        std::move(adapter), [&](const std::string&, sources::AckedRecord) { ++handed; },
        std::make_shared<PollTiming>(1000, 5000), clock);
    // Another call holds the worker.
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::optional<std::string> crash;
    auto other = std::async(std::launch::async, [&] {
        return slot.run_bounded([released](sources::SourceAdapter&) { released.wait(); }, 60'000, crash);
    });
    ASSERT_TRUE(clock->wait_for_waiters(1));  // that call waits for its end
    auto first = std::async(std::launch::async, [&] { return slot.poll_once(); });
    ASSERT_TRUE(clock->wait_for_waiters(2));  // the poll waits for the worker
    clock->advance(5000);
    EXPECT_EQ(first.get(), PollOutcome::timed_out);
    let_go.set_value();
    EXPECT_TRUE(other.get());
    EXPECT_EQ(scripted->polls(), 0);

    // Now a read that outlives its deadline, then its record.
    scripted->set_mode(Mode::block);
    auto stuck = std::async(std::launch::async, [&] { return slot.poll_once(); });
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(5000);
    EXPECT_EQ(stuck.get(), PollOutcome::timed_out);
    scripted->set_mode(Mode::record);
    scripted->release();
    settle_on([&] { return !slot.busy(); });
    EXPECT_EQ(slot.poll_once(), PollOutcome::ok);
    EXPECT_EQ(handed.load(), 2) << "the stuck read's record, then this poll's";
}

// The health report's data-quality figures come from these counters: one
// poll of each kind adds what it returned or one failure.
TEST(PollLoopTest, APollCountsItsRecordsItsBadQualityOrItsFailure) {
    using core::HealthCounter;
    struct Case {
        const char* name;
        Mode mode;
        std::uint64_t records, bad, errors;
    };
    const Case cases[] = {
        {"records", Mode::record, 1, 0, 0},
        {"mixed quality", Mode::mixed_quality, 2, 1, 0},
        {"error", Mode::error, 0, 0, 1},
        {"crash", Mode::throws, 0, 0, 1},
        {"read time-out, its record late", Mode::block, 1, 0, 1},
    };
    auto& counters = core::health_counters();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = counters.get(HealthCounter::records_total);
        const auto bad = counters.get(HealthCounter::bad_quality_total);
        const auto errors = counters.get(HealthCounter::poll_errors_total);
        Rig rig(1000, 5000);
        rig.adapter->set_mode(c.mode);
        rig.connector->start();
        if (c.mode == Mode::block) {
            ASSERT_TRUE(rig.clock->wait_for_waiters(1));
            rig.clock->advance(5000);
            settle_on([&] { return counters.get(HealthCounter::poll_errors_total) - errors >= 1; });
            rig.adapter->release();
        }
        // The clock stands still past that, so the loop polls once.
        settle_on([&] {
            return counters.get(HealthCounter::records_total) - records + counters.get(HealthCounter::poll_errors_total) -
                       errors >=
                   c.records + c.errors;
        });
        rig.adapter->release();
        rig.connector->shutdown();
        EXPECT_EQ(counters.get(HealthCounter::records_total) - records, c.records);
        EXPECT_EQ(counters.get(HealthCounter::bad_quality_total) - bad, c.bad);
        EXPECT_EQ(counters.get(HealthCounter::poll_errors_total) - errors, c.errors);
    }
}

// An adapter that took longer than the read deadline has already moved past
// what it read (an HTTP source counted its points and set its next fetch):
// those records still reach the flow, once, and its status is shown.
TEST(PollLoopTest, AReadPastItsDeadlineStillHandsItsRecordsOnOnce) {
    Rig rig(1000, 5000);
    rig.adapter->set_mode(Mode::block);
    rig.connector->start();
    ASSERT_TRUE(rig.clock->wait_for_waiters(1));
    rig.clock->advance(5000);
    settle_on([&] { return rig.connector->adapter_statuses()[0].last_error.has_value(); });
    ASSERT_EQ(rig.connector->adapter_statuses()[0].last_error, "read timed out after 5s");
    EXPECT_TRUE(rig.engine->records().empty());

    rig.adapter->release();
    settle_on([&] { return !rig.engine->records().empty(); });
    // The loop is back waiting for its next tick, the clock unmoved.
    ASSERT_TRUE(rig.clock->wait_for_waiters(1));
    EXPECT_EQ(rig.engine->records().size(), 1u);
    const auto st = rig.connector->adapter_statuses()[0];
    EXPECT_EQ(st.last_error, std::nullopt);
    EXPECT_TRUE(st.connected);
    rig.connector->shutdown();
}

TEST(PollLoopTest, ThrowingAdapterIsCountedAndRestartedAfterBackoff) {
    Rig rig;
    rig.adapter->set_mode(Mode::throws);
    rig.connector->start();
    // After the crash the loop waits out its back-off.
    for (int i = 0; i < 1000 && rig.connector->poller_status().panics == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(rig.clock->wait_for_waiters(1));
    auto st = rig.connector->poller_status();
    EXPECT_EQ(st.panics, 1u);
    EXPECT_EQ(st.last_panic, "fake-main: index out of range");
    EXPECT_FALSE(st.alive);
    rig.adapter->set_mode(Mode::record);
    rig.clock->advance(AdapterSlot::kCrashBackoffMs);
    for (int i = 0; i < 1000 && rig.engine->records().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.engine->records().size(), 1u);
    st = rig.connector->poller_status();
    EXPECT_TRUE(st.alive);
    EXPECT_EQ(st.panics, 1u);
    EXPECT_EQ(st.last_panic, "fake-main: index out of range");
    rig.connector->shutdown();
}

TEST(PollLoopTest, StallRuleAtTheLimitAndOnePast) {
    const struct {
        std::uint64_t interval_ms, timeout_ms;
        std::optional<std::string> schedule;
        std::int64_t limit_ms;
        bool can_stall;
    } cases[] = {
        {1000, 5000, std::nullopt, 60'000, true},
        {30'000, 10'000, std::nullopt, 120'000, true},
        {1000, 5000, "0 * * * *", 60'000, false},  // cron-driven: never stalled
    };
    for (const auto& c : cases) {
        Rig rig(c.interval_ms, c.timeout_ms, c.schedule);
        EXPECT_TRUE(rig.connector->poller_status().alive);
        rig.connector->start();
        settle_on([&] { return !rig.engine->records().empty(); });
        ASSERT_TRUE(rig.clock->wait_for_waiters(1));
        // The next record waits in a full flow: no further cycle completes.
        rig.engine->hold(true);
        rig.clock->advance(c.limit_ms);
        EXPECT_TRUE(rig.connector->poller_status().stalled.empty()) << c.interval_ms;
        rig.clock->advance(1);
        const auto st = rig.connector->poller_status();
        EXPECT_EQ(st.stalled, c.can_stall ? std::vector<std::string>{"fake-main"} : std::vector<std::string>{})
            << c.interval_ms;
        EXPECT_EQ(st.alive, !c.can_stall) << c.interval_ms;
        rig.engine->hold(false);
        rig.connector->shutdown();
        // Not running: nothing counts as stalled.
        EXPECT_TRUE(rig.connector->poller_status().stalled.empty());
    }
}

TEST(PollLoopTest, IntervalChangeWakesTheLoop) {
    Rig rig(60'000, 5000);
    rig.connector->start();
    settle_on([&] { return rig.engine->records().size() == 1; });
    ASSERT_TRUE(rig.clock->wait_for_waiters(1));
    rig.connector->timing().set_poll_interval_ms(10);
    rig.clock->advance(10);
    settle_on([&] { return rig.engine->records().size() == 2; });
    EXPECT_EQ(rig.engine->records().size(), 2u);
    rig.connector->shutdown();
}

TEST(PollLoopTest, ARecordBeforeTheFlowEngineIsWarnedAbout) {
    core::test_support::LogCapture log("kelm_loom::connector");
    Rig rig(60'000, 5000, std::nullopt, false);
    rig.connector->start();
    const std::string warning = "warning: record from 'fake' arrived before the flow engine started";
    settle_on([&] { return std::ranges::count(log.lines(), warning) > 0; });
    rig.connector->shutdown();
    EXPECT_EQ(std::ranges::count(log.lines(), warning), 1);
    EXPECT_TRUE(rig.engine->records().empty());
}

// The shutdown stops each adapter once: the connector's end stops none again.
TEST(PollLoopTest, EachAdapterIsStoppedOnceByTheShutdownAndNotAgainAtTheEnd) {
    Rig rig;
    const auto stops = rig.adapter->stops;
    rig.connector->start();
    rig.connector->shutdown();
    EXPECT_EQ(*stops, 1);
    rig.connector.reset();
    EXPECT_EQ(*stops, 1);
}

// At the system's thread limit each adapter is still stopped, one after the
// other on the stopping thread.
TEST(PollLoopTest, AShutdownWithoutThreadsToSpareStillStopsEachAdapter) {
    Rig rig;
    const auto stops = rig.adapter->stops;
    rig.connector->start();
    {
        core::test_support::RefuseThreadStarts refuse;
        rig.connector->shutdown();
    }
    EXPECT_EQ(*stops, 1);
}

// A step of the wall clock (a time server correcting it) between two polls
// neither holds the next poll back nor brings it forward, and does not make
// the loop look stalled: the loop runs on the loop clock.
TEST(PollLoopTest, AWallClockStepMovesNoPoll) {
    constexpr std::int64_t kHourMs = 3'600'000;
    for (const std::int64_t step_ms : {-kHourMs, kHourMs}) {
        SCOPED_TRACE(step_ms);
        Rig rig(1000, 5000);
        rig.connector->start();
        settle_on([&] { return rig.engine->records().size() == 1; });
        ASSERT_TRUE(rig.clock->wait_for_waiters(1));  // the loop waits for its next tick
        rig.clock->step_wall(step_ms);
        EXPECT_TRUE(rig.connector->poller_status().stalled.empty());
        rig.clock->advance(999);
        EXPECT_EQ(rig.adapter->polls(), 1);
        rig.clock->advance(1);
        settle_on([&] { return rig.adapter->polls() == 2; });
        EXPECT_EQ(rig.adapter->polls(), 2);
        const auto st = rig.connector->poller_status();
        EXPECT_TRUE(st.stalled.empty());
        EXPECT_TRUE(st.alive);
        rig.connector->shutdown();
    }
}

// Settings meant as "no limit" keep the deadline at the end of time instead
// of wrapping into the past: a read is waited for and its record handed over,
// and after a huge interval's first poll a day passes without another.
TEST(PollLoopTest, HugeIntervalsAndReadTimeoutsMeanNoLimit) {
    constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const struct {
        std::uint64_t interval_ms, timeout_ms;
        int polls_after_a_day;
    } cases[] = {
        {kU64Max, 5000, 1},
        {kI64Max, 5000, 1},
        {1000, kU64Max, 2},
        {1000, kI64Max, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval_ms) + " / " + std::to_string(c.timeout_ms));
        Rig rig(c.interval_ms, c.timeout_ms);
        rig.adapter->set_mode(Mode::block);
        rig.connector->start();
        ASSERT_TRUE(rig.clock->wait_for_waiters(1));  // the loop waits for the read
        rig.adapter->release();
        settle_on([&] { return !rig.engine->records().empty(); });
        EXPECT_EQ(rig.engine->records().size(), 1u);
        ASSERT_TRUE(rig.clock->wait_for_waiters(1));  // and then for its next tick
        EXPECT_EQ(rig.connector->adapter_statuses()[0].last_error, std::nullopt);
        rig.clock->advance(86'400'000);
        settle_on([&] { return rig.adapter->polls() >= c.polls_after_a_day; });
        ASSERT_TRUE(rig.clock->wait_for_waiters(1));
        EXPECT_EQ(rig.adapter->polls(), c.polls_after_a_day);
        // A loop that waits out a "no limit" interval is not stalled.
        EXPECT_TRUE(rig.connector->poller_status().stalled.empty());
        rig.connector->shutdown();
    }
}

// A configured adapter on a cron schedule polls once as the connector starts,
// then at each fire of its schedule; one whose schedule does not parse is
// logged and never fires.
TEST(PollLoopTest, ScheduledConfiguredAdaptersPollWhenTheirCronFires) {
    using namespace std::chrono;
    const scheduler::TimePoint start = sys_days(year(2026) / 1 / 1) + hours(10);
    const struct {
        std::optional<std::string> schedule;
        std::vector<std::string> jobs;
        bool logged;
    } cases[] = {
        {"*/5 * * * *", {"fake-main"}, false},
        {std::nullopt, {}, false},
        {"every tuesday", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule.value_or("no schedule"));
        core::test_support::LogCapture log("kelm_loom::scheduler");
        auto cron = std::make_shared<scheduler::Scheduler>([start] { return start; });
        Rig rig(60'000, 5000, c.schedule);
        rig.connector->set_schedule_hooks(schedule_hooks_for(cron));
        rig.connector->start();
        settle_on([&] { return rig.engine->records().size() == 1; });
        ASSERT_TRUE(rig.clock->wait_for_waiters(1));
        std::vector<std::string> names;
        for (const auto& job : cron->jobs()) names.push_back(job.name);
        EXPECT_EQ(names, c.jobs);
        const bool failed = std::ranges::any_of(
            log.lines(), [](const std::string& line) { return line.starts_with("error: cron spawn failed: "); });
        EXPECT_EQ(failed, c.logged);
        if (!c.jobs.empty()) {
            EXPECT_EQ(cron->tick(start + minutes(5)), 1u);
            settle_on([&] { return rig.engine->records().size() == 2; });
            EXPECT_EQ(rig.engine->records().size(), 2u);
        }
        rig.connector->shutdown();
    }
}

// Counts the hand-overs that have begun, so that a test knows one waits in
// the held flow.
class CountingExecutor : public RecordingExecutor {
public:
    Result<void> dispatch_connector_record(core::CanonicalMachineData record, std::optional<core::Ack> ack,
                                           std::optional<std::chrono::milliseconds> = std::nullopt) override {
        entered_.fetch_add(1);
        return RecordingExecutor::dispatch_connector_record(std::move(record), std::move(ack));
    }
    int entered() const { return entered_.load(); }

private:
    std::atomic<int> entered_{0};
};

// The waiters' side of the acknowledgements a source gave out; the test
// keeps it past the connector.
struct GivenAcks {
    std::mutex mu;
    std::vector<core::AckReceiver> receivers;

    std::optional<core::AckVerdict> verdict(std::size_t i) {
        std::lock_guard lock(mu);
        return receivers.at(i).try_get();
    }
};

// A redelivering source: its first read gives three records, each with an
// acknowledgement; later reads give none.
class AckingAdapter : public ScriptedAdapter {
public:
    explicit AckingAdapter(GivenAcks& acks) : ScriptedAdapter("acking"), acks_(acks) {}
    Result<std::vector<sources::AckedRecord>> read_or_poll(bool) override {
        std::lock_guard lock(acks_.mu);
        std::vector<sources::AckedRecord> out;
        if (!acks_.receivers.empty()) return out;
        for (int i = 0; i < 3; ++i) {
            auto [ack, receiver] = core::Ack::create();
            core::CanonicalMachineData r;
            r.source = "fake";
            r.machine.id = "m" + std::to_string(i);
            out.push_back(sources::AckedRecord{std::move(r), std::move(ack)});
            acks_.receivers.push_back(std::move(receiver));
        }
        return out;
    }

private:
    GivenAcks& acks_;
};

// A stop while a hand-over waits in a full flow ends within its bound, and
// the records of that read not yet handed over go back unconfirmed.
TEST(PollLoopTest, AStopDoesNotWaitForAHandOverIntoAFullFlow) {
    core::test_support::LogCapture log("kelm_loom::connector");
    auto clock = std::make_shared<ManualClock>();
    auto engine = std::make_shared<CountingExecutor>();
    ConnectorInputs in;
    in.connector.name = "edge";
    in.data_dir = std::filesystem::temp_directory_path();
    in.clock = clock;
    GivenAcks acks;
    in.adapters.push_back(std::make_unique<AckingAdapter>(acks));
    auto connector = std::move(*Connector::create(std::move(in)));
    connector->set_executor(engine);
    engine->hold(true);
    connector->start();
    settle_on([&] { return engine->entered() == 1; });
    EXPECT_EQ(engine->entered(), 1);

    std::promise<void> stopped;
    auto stop_returned = stopped.get_future();
    std::thread stopper([&] {
        connector->shutdown(50);
        stopped.set_value();
    });
    EXPECT_TRUE(clock->wait_for_waiters(1));  // the stop waits out its bound
    clock->advance(50);
    EXPECT_EQ(stop_returned.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the stop waited for the held hand-over";
    EXPECT_EQ(std::ranges::count(log.lines(), std::string("warning: Adapter acking stop timed out")), 1);
    for (std::size_t i : {1u, 2u}) EXPECT_FALSE(acks.verdict(i).has_value()) << i;

    // The engine's close lets the waiting hand-over go; the loop then ends.
    engine->hold(false);
    stopper.join();
    connector.reset();
    ASSERT_EQ(engine->records().size(), 1u);
    EXPECT_EQ(engine->records()[0].machine.id, "m0");
    for (std::size_t i : {1u, 2u}) {
        const auto v = acks.verdict(i);
        ASSERT_TRUE(v.has_value()) << i;
        EXPECT_EQ(v->outcome, core::AckOutcome::Retry) << i;
    }
}

}  // namespace
}  // namespace kelm::connector
