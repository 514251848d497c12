// Shared by the tests of the flow's timed sources: a clock whose time moves
// only when the test says so, with sleepers that wake when it passes their
// deadline, and a bounded wait for what the runtime's threads do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/executor/executor.hpp"
#include "flow/model/flow_doc.hpp"
#include "engine/schedule/runner_clock.hpp"

namespace kelm::pipeline::schedule::testing_support {

class ManualRunnerClock final : public RunnerClock {
public:
    explicit ManualRunnerClock(std::chrono::system_clock::time_point start) : now_(start) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }

    boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
        namespace asio = boost::asio;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, std::chrono::hours(24 * 365));
        std::list<Sleeper>::iterator me;
        {
            std::lock_guard lock(mu_);
            me = sleepers_.insert(sleepers_.end(), Sleeper{now_ + duration, executor, &timer});
            slept_.push_back(duration);
        }
        changed_.notify_all();
        struct Leave {
            ManualRunnerClock* clock;
            std::list<Sleeper>::iterator it;
            ~Leave() {
                std::lock_guard lock(clock->mu_);
                clock->sleepers_.erase(it);
            }
        } leave{this, me};
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A wake by `advance` is a normal end; an abort ends the task at its next suspension point.
        co_await asio::post(executor, asio::use_awaitable);
    }

    // Moves time on and wakes every sleeper whose deadline it passed.
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mu_);
        now_ += by;
        for (auto& s : sleepers_) {
            if (s.deadline > now_ || s.woken) continue;
            s.woken = true;
            boost::asio::post(s.executor, [this, timer = s.timer] {
                std::lock_guard inner(mu_);
                for (auto& other : sleepers_)
                    if (other.timer == timer) timer->cancel();
            });
        }
    }

    // Steps the wall clock as NTP would: the sleeps in progress keep what
    // they have left to wait.
    void step(std::chrono::milliseconds by) {
        std::lock_guard lock(mu_);
        now_ += by;
        for (auto& s : sleepers_) s.deadline += by;
    }

    // Blocks (in real time, at most `limit`) until `n` sleeps are in progress.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t waiting = 0;
            for (const auto& s : sleepers_) waiting += s.woken ? 0 : 1;
            return waiting >= n;
        });
    }

    std::vector<std::chrono::milliseconds> slept() const {
        std::lock_guard lock(mu_);
        return slept_;
    }

private:
    struct Sleeper {
        std::chrono::system_clock::time_point deadline;
        boost::asio::any_io_executor executor;
        boost::asio::steady_timer* timer;
        bool woken = false;
    };
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::chrono::system_clock::time_point now_;
    std::list<Sleeper> sleepers_;
    std::vector<std::chrono::milliseconds> slept_;
};

// Makes `sources` (route key, source node) the engine's deployed flow and
// announces the deploy, as a deploy does for the runners that follow it.
inline void deploy_sources(PipelineExecutor& engine, std::vector<std::pair<std::string, model::FlowNode>> sources) {
    auto doc = std::make_shared<model::FlowDoc>();
    auto live = std::make_shared<executor::LiveFlow>();
    for (auto& [key, node] : sources) {
        live->route_summary.emplace_back(key, node.id);
        doc->nodes.push_back(std::move(node));
    }
    live->flow = doc;
    engine.flow_state().publish(live);
    engine.flow_state().deploy_notifications().publish(1);
}

// Polls `pred` in real time until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kelm::pipeline::schedule::testing_support
