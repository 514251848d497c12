#include "ha/lease_loop.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/alert.hpp"
#include "core/log_capture_test_support.hpp"
#include "core/thread_start.hpp"
#include "ha/blocking_lease_store.hpp"

namespace kelm::ha {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kSettle = 10s;  // real-time bound on a waiter of the watched flag

// Time moves only when the test says so; the test runs the loop's runtime
// on its own thread until nothing is ready, so each step ends with the loop
// asleep again.
class FakeLeaseClock final : public LeaseClock {
public:
    time_point now() override { return now_; }
    std::int64_t unix_ms() override { return 1'700'000'000'000 + elapsed().count(); }
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - time_point{}); }

    asio::awaitable<void> sleep_until(time_point due) override {
        if (due <= now_) co_return;
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(24));
        const auto me = sleepers_.insert(sleepers_.end(), Sleeper{due, timer});
        struct Leave {
            std::list<Sleeper>& list;
            std::list<Sleeper>::iterator it;
            ~Leave() { list.erase(it); }
        } leave{sleepers_, me};
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }

    std::optional<time_point> next_due() const {
        std::optional<time_point> next;
        for (const auto& s : sleepers_)
            if (!next || s.due < *next) next = s.due;
        return next;
    }
    void set(time_point t) { now_ = std::max(now_, t); }
    // Wakes every sleeper whose deadline has come.
    void wake_due() {
        for (auto& s : sleepers_)
            if (s.due <= now_) s.timer->cancel();
    }

private:
    struct Sleeper {
        time_point due;
        std::shared_ptr<asio::steady_timer> timer;
    };
    time_point now_{};
    std::list<Sleeper> sleepers_;
};

enum class Answer { yes, no, error, hang, late_yes, slow_yes };

// The store's script and what it was asked, shared with the test.
struct Script {
    std::mutex mu;
    std::deque<Answer> acquire;  // the last answer repeats
    std::deque<Answer> renew;
    std::optional<std::string> holder;
    bool session_lost = false;
    std::vector<std::pair<std::string, milliseconds>> calls;

    Answer next(std::deque<Answer>& answers) {
        const Answer a = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return a;
    }
    std::size_t count(std::string_view op) {
        std::lock_guard lock(mu);
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == op; });
    }
    std::vector<milliseconds> times(std::string_view op) {
        std::lock_guard lock(mu);
        std::vector<milliseconds> out;
        for (const auto& c : calls)
            if (c.first == op) out.push_back(c.second);
        return out;
    }
};

class ScriptedStore final : public LeaseStore {
public:
    ScriptedStore(std::shared_ptr<Script> script, std::shared_ptr<FakeLeaseClock> clock)
        : script_(std::move(script)), clock_(std::move(clock)) {}
    std::string_view backend() const override { return "nats"; }
    asio::awaitable<Result<bool>> acquire() override { co_return co_await answer("acquire", script_->acquire); }
    asio::awaitable<Result<bool>> renew() override { co_return co_await answer("renew", script_->renew); }
    asio::awaitable<Result<void>> release() override {
        log("release");
        co_return Result<void>{};
    }
    asio::awaitable<std::optional<std::string>> holder() override {
        log("holder");
        std::lock_guard lock(script_->mu);
        co_return script_->holder;
    }
    bool session_lost() const override {
        std::lock_guard lock(script_->mu);
        return script_->session_lost;
    }

private:
    void log(std::string op) {
        std::lock_guard lock(script_->mu);
        script_->calls.emplace_back(std::move(op), clock_->elapsed());
    }
    asio::awaitable<Result<bool>> answer(std::string op, std::deque<Answer>& answers) {
        log(op);
        Answer a;
        {
            std::lock_guard lock(script_->mu);
            a = script_->next(answers);
        }
        switch (a) {
            case Answer::yes: co_return true;
            case Answer::late_yes:
                // A store this slow: the answer comes 12 s after the call.
                clock_->set(clock_->now() + 12s);
                co_return true;
            case Answer::slow_yes:
                // Slow but within the fencing window of a 15 s lease.
                clock_->set(clock_->now() + 8s);
                co_return true;
            case Answer::no: co_return false;
            case Answer::error: {
                Error e("connection refused");
                e.caused_by("no route");
                co_return fail(e);
            }
            case Answer::hang: {
                // Ends only by the loop's time limit cancelling it.
                asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
                (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return fail("cancelled");
            }
        }
        co_return false;
    }
    std::shared_ptr<Script> script_;
    std::shared_ptr<FakeLeaseClock> clock_;
};

struct AlertLog final : core::AlertSink {
    std::mutex mu;
    std::vector<core::Alert> alerts;
    void take(core::Alert alert) override {
        std::lock_guard lock(mu);
        alerts.push_back(std::move(alert));
    }
    std::vector<core::Alert> copy() {
        std::lock_guard lock(mu);
        return alerts;
    }
};

// One lease loop on a strand, under a fake clock, run on the test thread.
class LeaseLoopTest : public ::testing::Test {
protected:
    void SetUp() override { core::install_alert_sink(alerts_); }
    void TearDown() override {
        stop();
        core::install_alert_sink(nullptr);
    }

    void start(milliseconds ttl = 15s, milliseconds renew = 5s) {
        launch(std::make_unique<ScriptedStore>(script_, clock_), ttl, renew);
    }

    void launch(std::unique_ptr<LeaseStore> store, milliseconds ttl = 15s, milliseconds renew = 5s) {
        handle_ = std::make_shared<HaHandle>("node-a", "nats", std::chrono::duration_cast<std::chrono::seconds>(ttl),
                                             std::chrono::duration_cast<std::chrono::seconds>(renew),
                                             [clock = clock_] { return clock->unix_ms(); });
        LeaseCoordinator c;
        c.store = std::move(store);
        c.handle = handle_;
        c.lease_ttl = ttl;
        c.renew = renew;
        c.clock = clock_;
        auto strand = asio::make_strand(io_);
        stop_ = std::make_shared<LeaseStop>(strand);
        asio::co_spawn(strand, lease_loop(std::move(c), stop_), [this](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done_ = true;
        });
        drain();
    }

    // Runs what is ready until the loop waits again.
    void drain() {
        io_.restart();
        while (io_.poll() > 0) {
        }
    }

    // Moves time to `t`, stopping at every deadline on the way.
    void run_to(milliseconds t) {
        const auto target = FakeLeaseClock::time_point{} + t;
        while (auto next = clock_->next_due()) {
            if (*next > target) break;
            clock_->set(*next);
            clock_->wake_due();
            drain();
        }
        clock_->set(target);
    }

    void stop() {
        if (!stop_ || done_) return;
        stop_->fire();
        drain();
        EXPECT_TRUE(done_);
    }

    void script(std::deque<Answer> acquire, std::deque<Answer> renew) {
        std::lock_guard lock(script_->mu);
        script_->acquire = std::move(acquire);
        script_->renew = std::move(renew);
    }

    // Renewal at 5 s ends the lease; the loop then goes on as a standby.
    void expect_immediate_demotion(Answer renew, bool session_lost, const char* reason) {
        script_->session_lost = session_lost;
        script({Answer::yes, Answer::no}, {renew});
        start();
        run_to(5s);
        EXPECT_FALSE(handle_->is_leader());
        EXPECT_EQ(handle_->fields().last_error, reason);
        EXPECT_EQ(handle_->demotions(), 1u);
        EXPECT_EQ(lines_starting("error: "), (std::vector<std::string>{"error: ha: 'node-a' DEMOTED: " + std::string(reason)}));
        run_to(10s);
        EXPECT_EQ(script_->times("acquire"), (std::vector<milliseconds>{0s, 10s}));
    }

    std::vector<std::string> lines_starting(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& l : log_.lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    core::test_support::LogCapture log_{"kelm_loom::ha"};
    std::shared_ptr<AlertLog> alerts_ = std::make_shared<AlertLog>();
    std::shared_ptr<FakeLeaseClock> clock_ = std::make_shared<FakeLeaseClock>();
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<HaHandle> handle_;
    asio::io_context io_;
    std::shared_ptr<LeaseStop> stop_;
    bool done_ = false;
};

TEST(FencingWindow, QuarterMarginWithFiftyMillisecondFloor) {
    struct Case {
        milliseconds ttl;
        milliseconds window;
    };
    for (const auto& c : {Case{15s, 11250ms}, Case{2s, 1500ms}, Case{200ms, 150ms}, Case{100ms, 50ms},
                          Case{40ms, 0ms}}) {
        EXPECT_EQ(fencing_window(c.ttl), c.window) << c.ttl.count();
    }
}

TEST_F(LeaseLoopTest, LeaderWhoseRenewalsSucceedNeverDemotes) {
    script({Answer::yes}, {Answer::yes});
    start();
    EXPECT_TRUE(handle_->is_leader());
    EXPECT_EQ(handle_->state_word(), "promoting");
    run_to(60s);
    EXPECT_TRUE(handle_->is_leader());
    EXPECT_EQ(handle_->demotions(), 0u);
    EXPECT_EQ(script_->times("renew"),
              (std::vector<milliseconds>{5s, 10s, 15s, 20s, 25s, 30s, 35s, 40s, 45s, 50s, 55s, 60s}));
    EXPECT_EQ(handle_->fields().last_renew_ms, clock_->unix_ms());
    // A fresh pair's first node: no takeover, no alert.
    EXPECT_EQ(handle_->takeovers(), 0u);
    EXPECT_TRUE(alerts_->copy().empty());
    EXPECT_EQ(lines_starting("info: ha: 'node-a' is now ACTIVE"),
              (std::vector<std::string>{"info: ha: 'node-a' is now ACTIVE (nats)"}));
}

// An acquire answered after the fencing window (11.25 s of 15) promotes
// nothing; the next turn takes the lease at once and promotes with a fresh
// window, so no demotion and no restart of the active instance.
TEST_F(LeaseLoopTest, AnAcquireAnsweredPastTheFencingWindowWaitsForTheNextTurn) {
    script({Answer::late_yes, Answer::yes}, {Answer::yes});
    start();
    run_to(12s);
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_EQ(handle_->fields().last_error, "lease acquired after its fencing window");
    run_to(17s);
    EXPECT_TRUE(handle_->is_leader());
    run_to(30s);
    EXPECT_TRUE(handle_->is_leader());
    EXPECT_EQ(handle_->demotions(), 0u);
    EXPECT_EQ(script_->times("acquire"), (std::vector<milliseconds>{0s, 17s}));
}

// An answer 8 s late still takes or renews the lease within the window, but
// leaves less than a renewal interval of it: the next renewal goes at once,
// not at the fence, where it would find the lease unrenewed.
TEST_F(LeaseLoopTest, ASlowAnswerInTimeIsRenewedAtOnce) {
    const struct {
        const char* name;
        std::deque<Answer> acquire, renew;
        std::vector<milliseconds> renewals;
    } cases[] = {
        {"a slow acquire", {Answer::slow_yes}, {Answer::yes}, {8s, 13s, 18s, 23s, 28s}},
        {"a slow renewal", {Answer::yes}, {Answer::slow_yes, Answer::yes}, {5s, 13s, 18s, 23s, 28s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock_ = std::make_shared<FakeLeaseClock>();
        script_ = std::make_shared<Script>();
        done_ = false;
        script(c.acquire, c.renew);
        start();
        run_to(30s);
        EXPECT_TRUE(handle_->is_leader());
        EXPECT_EQ(handle_->demotions(), 0u);
        EXPECT_EQ(script_->times("renew"), c.renewals);
        stop();
    }
}

TEST_F(LeaseLoopTest, FailingRenewalsWarnTwiceThenFenceWithoutAThirdCall) {
    script({Answer::yes}, {Answer::error});
    start();
    run_to(11249ms);
    EXPECT_TRUE(handle_->is_leader());
    EXPECT_EQ(handle_->fields().last_error, "connection refused: no route");
    run_to(11250ms);
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_EQ(script_->times("renew"), (std::vector<milliseconds>{5s, 10s}));
    EXPECT_EQ(lines_starting("warning: ha: lease renewal failed: "),
              (std::vector<std::string>(2, "warning: ha: lease renewal failed: connection refused: no route")));
    EXPECT_EQ(lines_starting("error: "), (std::vector<std::string>{"error: ha: 'node-a' DEMOTED: " +
                                                                    std::string(kReasonNotRenewed)}));
    const auto fields = handle_->fields();
    EXPECT_EQ(fields.last_error, kReasonNotRenewed);
    EXPECT_FALSE(fields.leader.has_value());
    EXPECT_EQ(fields.since_ms, clock_->unix_ms());
    EXPECT_EQ(handle_->demotions(), 1u);

    const auto alerts = alerts_->copy();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].severity, "critical");
    EXPECT_EQ(alerts[0].kind, "ha");
    EXPECT_EQ(alerts[0].title, "HA demotion: node-a stopped being active");
    EXPECT_EQ(alerts[0].message, std::string(kReasonNotRenewed) +
                                     ". The process drains and exits so the supervisor restarts it as a standby.");
    EXPECT_EQ(alerts[0].details, (std::vector<std::pair<std::string, std::string>>{{"node", "node-a"}}));
}

TEST_F(LeaseLoopTest, HangingRenewalIsAbandonedAtTheFencingDeadline) {
    script({Answer::yes}, {Answer::hang});
    start();
    run_to(11249ms);
    EXPECT_TRUE(handle_->is_leader());
    run_to(11250ms);
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_EQ(script_->times("renew"), (std::vector<milliseconds>{5s}));
    EXPECT_EQ(handle_->fields().last_error, kReasonRenewHung);
}

TEST_F(LeaseLoopTest, ShortLeaseFencesAtOneAndAHalfSeconds) {
    script({Answer::yes}, {Answer::error});
    start(2s, 1s);
    run_to(1499ms);
    EXPECT_TRUE(handle_->is_leader());
    run_to(1500ms);
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_EQ(script_->times("renew"), (std::vector<milliseconds>{1s}));
}

TEST_F(LeaseLoopTest, RenewAnsweringAnotherHolderDemotesAtOnce) {
    expect_immediate_demotion(Answer::no, false, kReasonOtherHolder);
}

TEST_F(LeaseLoopTest, RenewErrorWithTheSessionGoneDemotesAtOnce) {
    expect_immediate_demotion(Answer::error, true, kReasonSessionLost);
}

TEST_F(LeaseLoopTest, TakeoverCountedOnlyAfterAnotherHolderWasSeen) {
    script({Answer::no, Answer::no, Answer::yes}, {Answer::yes});
    script_->holder = "node-b";
    start();
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_EQ(handle_->fields().leader, "node-b");
    EXPECT_FALSE(handle_->fields().last_error.has_value());
    run_to(10s);
    EXPECT_TRUE(handle_->is_leader());
    EXPECT_EQ(handle_->takeovers(), 1u);
    EXPECT_EQ(handle_->fields().leader, "node-a");
    EXPECT_EQ(lines_starting("info: ha: 'node-a' is now ACTIVE"),
              (std::vector<std::string>{"info: ha: 'node-a' is now ACTIVE (nats), took over from another node"}));
    const auto alerts = alerts_->copy();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].severity, "warning");
    EXPECT_EQ(alerts[0].title, "HA takeover: node-a is now active");
    EXPECT_EQ(alerts[0].message, "The previous leader stopped renewing its lease; this node took over processing.");
}

TEST_F(LeaseLoopTest, OwnIdAsHolderIsNoTakeover) {
    script({Answer::no, Answer::yes}, {Answer::yes});
    script_->holder = "node-a";
    start();
    run_to(5s);
    EXPECT_TRUE(handle_->is_leader());
    EXPECT_EQ(handle_->takeovers(), 0u);
    EXPECT_TRUE(alerts_->copy().empty());
}

TEST_F(LeaseLoopTest, StoreTroubleWhileStandby) {
    script({Answer::error, Answer::hang, Answer::no}, {Answer::yes});
    start();
    EXPECT_EQ(handle_->fields().last_error, "connection refused: no route");
    EXPECT_EQ(lines_starting("warning: "),
              (std::vector<std::string>{"warning: ha: lease store unavailable: connection refused: no route"}));
    // The hanging acquire begun at 5 s is given up at the TTL.
    run_to(20s);
    EXPECT_EQ(handle_->fields().last_error, "lease store timed out");
    EXPECT_EQ(lines_starting("warning: ").size(), 1u);
    EXPECT_EQ(script_->times("acquire"), (std::vector<milliseconds>{0s, 5s}));
    run_to(25s);
    EXPECT_FALSE(handle_->fields().last_error.has_value());
    EXPECT_FALSE(handle_->is_leader());
}

TEST_F(LeaseLoopTest, StopWhileLeaderReleasesWithoutCountingADemotion) {
    script({Answer::yes}, {Answer::error});
    start();
    run_to(5s);
    stop();
    EXPECT_EQ(script_->count("release"), 1u);
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_FALSE(handle_->serving());
    EXPECT_EQ(handle_->demotions(), 0u);
    // The last store problem stays on record.
    EXPECT_EQ(handle_->fields().last_error, "connection refused: no route");
    EXPECT_EQ(lines_starting("info: ha: lease released").size(), 1u);
}

TEST_F(LeaseLoopTest, StopWhileStandbyCallsNothing) {
    script({Answer::no}, {Answer::yes});
    start();
    stop();
    EXPECT_EQ(script_->count("release"), 0u);
    EXPECT_TRUE(lines_starting("info: ha: lease released").empty());
}

TEST_F(LeaseLoopTest, DroppedSenderStopsTheLoop) {
    script({Answer::no}, {Answer::yes});
    start();
    { LeaseStopSender sender(stop_); }
    drain();
    EXPECT_TRUE(done_);
}

// A blocking backend whose `stuck` call holds the store's thread until the
// test lets it go; the other calls answer at once.
class HeldLease {
public:
    enum class Op { acquire, renew, release, holder };
    explicit HeldLease(Op stuck) : stuck_(stuck) {}

    // With the holder lookup held, another node holds the lease.
    Result<bool> acquire() { return stuck_ != Op::holder && hold(Op::acquire); }
    Result<bool> renew() { return hold(Op::renew); }
    void release() { hold(Op::release); }
    std::optional<std::string> holder() {
        hold(Op::holder);
        return "node-b";
    }

    // True once the held call runs on the store's thread.
    bool wait_entered() {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kSettle, [&] { return entered_ > 0; });
    }
    bool still_held() {
        std::lock_guard lock(mu_);
        return entered_ == 1 && !let_go_;
    }
    void let_go() {
        std::lock_guard lock(mu_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    bool hold(Op op) {
        if (op != stuck_) return true;
        std::unique_lock lock(mu_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
        return true;
    }

    const Op stuck_;
    std::mutex mu_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool let_go_ = false;
};

struct HeldCase {
    const char* name;
    HeldLease::Op stuck;
    milliseconds limit;  // when the loop gives the held call up
    std::optional<std::string> last_error;
    unsigned demotions;
    bool ends;  // a stop was waiting for the call
};

// The loop over the blocking store's face, whose calls run on a thread of
// the store's own.
class BlockingStoreLoopTest : public LeaseLoopTest {
protected:
    void TearDown() override {
        if (lease_) lease_->let_go();
        if (stop_ && !done_) {
            stop_->fire();
            EXPECT_TRUE(run_until([this] { return done_; }));
        }
        LeaseLoopTest::TearDown();
    }

    // Runs the loop's runtime, which waits for answers from the store's
    // thread, until `done` holds and the loop waits again; false after kSettle.
    bool run_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + kSettle;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            io_.restart();
            io_.run_one_for(10ms);
        }
        drain();
        return true;
    }

    std::shared_ptr<HeldLease> lease_;
};

// No thread for the store's call (a thread limit) fails that turn as a
// call that never answers would, not the loop: a later turn takes the lease.
TEST_F(BlockingStoreLoopTest, ACallRefusedItsThreadFailsOnlyItsTurn) {
    lease_ = std::make_shared<HeldLease>(HeldLease::Op::renew);
    {
        core::test_support::RefuseThreadStarts refuse;
        launch(std::make_unique<BlockingLeaseStore<HeldLease>>("nats", lease_));
    }
    run_to(15s);
    EXPECT_FALSE(done_);
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_EQ(handle_->fields().last_error, "lease store timed out");

    run_to(20s);
    EXPECT_TRUE(run_until([this] { return handle_->is_leader(); }));
    EXPECT_FALSE(done_);
}

// A call that hangs on the store's thread is abandoned at the loop's own
// time limit while it still runs.
class HeldStoreLoopTest : public BlockingStoreLoopTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldStoreLoopTest, HungCallIsAbandonedAtTheLoopsLimit) {
    const auto& c = GetParam();
    const bool leader_first = c.stuck == HeldLease::Op::renew || c.stuck == HeldLease::Op::release;
    lease_ = std::make_shared<HeldLease>(c.stuck);
    launch(std::make_unique<BlockingLeaseStore<HeldLease>>("nats", lease_));
    if (leader_first) {
        ASSERT_TRUE(run_until([this] { return handle_->is_leader(); }));
    }
    if (c.stuck == HeldLease::Op::renew) run_to(5s);
    if (c.stuck == HeldLease::Op::release) {
        stop_->fire();
        drain();
    }
    // The lookup starts once the loop has taken the acquire's answer.
    if (c.stuck == HeldLease::Op::holder) ASSERT_TRUE(run_until([this] { return lease_->still_held(); }));
    ASSERT_TRUE(lease_->wait_entered());

    run_to(c.limit - 1ms);
    EXPECT_EQ(handle_->is_leader(), leader_first);
    EXPECT_FALSE(handle_->fields().last_error.has_value());
    EXPECT_FALSE(done_);

    run_to(c.limit);
    EXPECT_TRUE(lease_->still_held());
    EXPECT_FALSE(handle_->is_leader());
    EXPECT_EQ(handle_->fields().last_error, c.last_error);
    EXPECT_EQ(handle_->demotions(), c.demotions);
    EXPECT_EQ(done_, c.ends);
    EXPECT_EQ(lines_starting("info: ha: lease released").size(), c.ends ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    HeldCalls, HeldStoreLoopTest,
    ::testing::Values(
        // The renewal begun at 5 s, at the fencing deadline.
        HeldCase{"RenewAfterPromotion", HeldLease::Op::renew, 11250ms, kReasonRenewHung, 1, false},
        // The first acquire, at the TTL; still standby.
        HeldCase{"AcquireAsStandby", HeldLease::Op::acquire, 15s, "lease store timed out", 0, false},
        // The lookup of the other holder after the first acquire, at the TTL.
        HeldCase{"HolderAsStandby", HeldLease::Op::holder, 15s, "lease store timed out", 0, false},
        // The leader's release at a stop at 0 s, after 5 s; the loop ends.
        HeldCase{"ReleaseAtStop", HeldLease::Op::release, 5s, std::nullopt, 0, true}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST(HaHandle, StepDownWithAndWithoutReasonAndTheStateWords) {
    HaHandle h("node-a", "postgres", 15s, 5s, [] { return 42; });
    EXPECT_EQ(h.state_word(), "standby");
    EXPECT_EQ(h.fields().since_ms, 42);
    h.promote();
    EXPECT_EQ(h.state_word(), "promoting");
    h.set_serving(true);
    EXPECT_EQ(h.state_word(), "active");
    h.step_down(std::nullopt);
    EXPECT_EQ(h.state_word(), "standby");
    EXPECT_FALSE(h.serving());
    EXPECT_EQ(h.demotions(), 0u);
    h.promote();
    h.step_down(std::string("gone"));
    EXPECT_EQ(h.demotions(), 1u);
    EXPECT_EQ(h.fields().last_error, "gone");
    // A later promotion clears it.
    h.promote();
    EXPECT_FALSE(h.fields().last_error.has_value());
}

TEST(HaHandle, WaiterWakesOnEveryChange) {
    HaHandle h("node-a", "nats", 15s, 5s);
    std::thread t([&] {
        h.promote();
        h.step_down(std::nullopt);
        h.promote();
    });
    bool seen = false;
    // Each wait returns once the flag moved away from what was seen.
    while (!seen) seen = h.wait_leader_change(seen, kSettle);
    t.join();
    EXPECT_TRUE(h.wait_leader_change(false, 0ms));
}

}  // namespace
}  // namespace kelm::ha
