/*
 * Runs the real HaTasks over a fake lease store whose answers come from one shared atomic flag,
 * and checks when the active instance is started, when the gate opens and when a stop is asked
 * for. The fixture serves an io_context on its own thread for the tasks, while the test thread
 * flips the flag and polls the handle. Some promotion callbacks flip the flag too, so that the
 * lease is lost in the middle of a start. The checks wait by polling with a deadline because the
 * loops run on other threads.
 */
#include "startup/ha_startup.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kelm::startup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds the lease exactly while the test says so.
class SwitchedStore final : public ha::LeaseStore {
public:
    // The flag is shared with the fixture, so a test can still grant or withdraw the lease after
    // the store has been moved into the tasks.
    explicit SwitchedStore(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
    std::string_view backend() const override { return "nats"; }
    asio::awaitable<Result<bool>> acquire() override { co_return held_->load(); }
    asio::awaitable<Result<bool>> renew() override { co_return held_->load(); }
    asio::awaitable<Result<void>> release() override { co_return Result<void>{}; }
    asio::awaitable<std::optional<std::string>> holder() override {
        // With the flag down the store names another node, so a refused acquire looks like a lease
        // held elsewhere.
        co_return held_->load() ? std::nullopt : std::optional<std::string>("node-b");
    }

private:
    std::shared_ptr<std::atomic<bool>> held_;
};

// Polls every 5 ms and gives up after 30 s, so a loop that is stuck fails the assertion instead of
// hanging the run. The condition is tested before the clock, so one that already holds returns at
// once.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class StandbyLoop : public ::testing::Test {
protected:
    void SetUp() override {
        runner_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The tasks end first, while the runner still serves the executor they were given.
        // Dropping the work guard then lets run() return; a join before that would wait for ever.
        tasks_.reset();
        work_.reset();
        runner_.join();
    }
    // The loop's tasks over a store held while `held_` is set; renewals
    // every 20 ms.
    void start(std::function<void()> promote) {
        HaSetup setup;
        setup.handle = handle_;
        setup.coordinator.store = std::make_unique<SwitchedStore>(held_);
        setup.coordinator.handle = handle_;
        setup.coordinator.lease_ttl = 2s;
        // A renewal every 20 ms against a lease of 2 s means that a flipped flag is noticed about
        // a hundred times sooner than the lease could expire.
        setup.coordinator.renew = 20ms;
        tasks_.emplace(std::move(setup), io_.get_executor(), std::move(promote), [this](std::string reason) {
            // The request comes from a thread other than the test's, so the list is written and
            // copied out under the same mutex.
            std::lock_guard lock(mu_);
            reasons_.push_back(std::move(reason));
        });
    }
    std::vector<std::string> reasons() {
        std::lock_guard lock(mu_);
        return reasons_;
    }

    asio::io_context io_;
    // Without the guard, run() could return for lack of work before start() has posted anything.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread runner_;
    std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ha::HaHandle> handle_ = std::make_shared<ha::HaHandle>("node-a", "nats", 2s, 1s);
    std::optional<HaTasks> tasks_;
    std::mutex mu_;
    std::vector<std::string> reasons_;
};

// The gate lets work through only once the active instance has started.
TEST_F(StandbyLoop, PromotesOnceAndServesOnlyAfterTheStartReturned) {
    held_->store(true);
    std::atomic<int> promoted{0};
    // Starts as true so that the expectation below also fails if the callback never stored a
    // value.
    std::atomic<bool> serving_during_start{true};
    start([&] {
        serving_during_start = handle_->serving();
        ++promoted;
    });
    ASSERT_TRUE(eventually([&] { return handle_->serving(); }));
    EXPECT_EQ(promoted.load(), 1);
    EXPECT_FALSE(serving_during_start.load());
    EXPECT_TRUE(reasons().empty());
}

TEST_F(StandbyLoop, LeadershipLostWhileStartingAsksToStopOnceTheStartReturned) {
    held_->store(true);
    std::atomic<bool> stop_asked_during_start{false};
    start([&] {
        held_->store(false);
        // The lease loop demotes while the active instance still starts.
        while (handle_->wait_leader_change(true, 10s)) {
        }
        // Read inside the callback, after the demotion: a reason found here would mean that the
        // stop did not wait for the start to return.
        stop_asked_during_start = !reasons().empty();
    });
    ASSERT_TRUE(eventually([&] { return !reasons().empty(); }));
    EXPECT_FALSE(stop_asked_during_start.load());
    EXPECT_EQ(reasons(), std::vector<std::string>{"HA: leadership lost, restarting as standby"});
    EXPECT_FALSE(handle_->is_leader());
}

// Demoted while the active instance starts and the lease won back before
// the start returns: the node still drains and exits as its alert said,
// and the gate never opens.
TEST_F(StandbyLoop, LeadershipLostAndRegainedWhileStartingStillAsksToStop) {
    held_->store(true);
    start([&] {
        held_->store(false);
        // Each change is waited for before the next flip. Raising the flag again at once could
        // fall between two renewals, and the loss would go unseen. A failed ASSERT_TRUE here
        // leaves only the lambda, not the test.
        ASSERT_TRUE(eventually([&] { return !handle_->is_leader(); }));
        held_->store(true);
        ASSERT_TRUE(eventually([&] { return handle_->is_leader(); }));
    });
    ASSERT_TRUE(eventually([&] { return !reasons().empty(); }));
    EXPECT_EQ(reasons(), std::vector<std::string>{"HA: leadership lost, restarting as standby"});
    EXPECT_FALSE(handle_->serving());
}

// Once shutdown has begun, a lease won late starts nothing.
TEST_F(StandbyLoop, AStoppedStandbyLoopPromotesNothing) {
    std::atomic<int> promoted{0};
    start([&] { ++promoted; });
    // The standby loop is stopped while the lease is still refused. The lease loop keeps running,
    // so the node does become leader below, and only the missing standby loop keeps the promotion
    // from happening.
    tasks_->stop_standby();
    held_->store(true);
    ASSERT_TRUE(eventually([&] { return handle_->is_leader(); }));
    // Both loops have ended before the counts are read, so no late promotion can slip in after the
    // checks.
    tasks_->stop();
    EXPECT_EQ(promoted.load(), 0);
    EXPECT_FALSE(handle_->serving());
    EXPECT_TRUE(reasons().empty());
}

}  // namespace
}  // namespace kelm::startup
