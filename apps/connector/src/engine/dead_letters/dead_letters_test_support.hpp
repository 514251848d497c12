// Shared by the replay tests: a real pipeline_traces.db in a temporary
// directory whose database work runs on a pool of its own, the real engine
// on a runtime of two threads with node doubles wired into hand-built
// pipelines, letters parked at once, and a look at what a replay left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/connection.hpp"
#include "engine/dead_letters/bulk_replay.hpp"
#include "engine/dead_letters/replay.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "flow/store/pipeline_store_test_support.hpp"

namespace kelm::pipeline::dead_letters::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using executor::testing::Behaviour;
using executor::testing::PipelineBuilder;
using executor::testing::Runtime;
using store::testing::letter_of;
using store::testing::operator_actor;

// What a node double saw of one record.
struct Seen {
    nlohmann::json value;
    std::optional<nlohmann::json> origin;
    core::Instant ts;
    std::optional<std::int64_t> replay_of;
};

// Keeps what reached the node, then ends the record's path (done).
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    Behaviour behaviour() {
        return [self = shared_from_this()](records::Frame f,
                                           records::StepContext&) -> asio::awaitable<records::NodeOutcome> {
            {
                std::lock_guard lock(self->mu_);
                self->seen_.push_back(
                    Seen{f.value.get(), f.origin ? std::optional(f.origin->get()) : std::nullopt, f.ts, f.replay_of});
            }
            co_return records::outcome::Drop{std::move(f.trace)};
        };
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

// Holds each record until `open` is set, then passes it on; `entered`
// counts the records that reached it.
struct Gate : std::enable_shared_from_this<Gate> {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};

    Behaviour behaviour() {
        return [self = shared_from_this()](records::Frame f,
                                           records::StepContext&) -> asio::awaitable<records::NodeOutcome> {
            self->entered.fetch_add(1);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!self->open.load()) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            std::vector<records::Frame> out;
            out.push_back(std::move(f));
            co_return records::outcome::Continue{std::move(out)};
        };
    }
    bool wait_entered(int count, std::chrono::milliseconds timeout = 10s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (entered.load() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

class ReplayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::TraceStore::open((dir_ / "pipeline_traces.db").string(), nullptr, 0.0,
                                              [this](std::function<void()> work) {
                                                  // A pool that lets tasks go unrun, as one shutting down does.
                                                  if (drop_tasks_.load()) return;
                                                  asio::post(pool_, std::move(work));
                                              });
        ASSERT_TRUE(opened) << opened.error().chain();
        traces_ = std::move(*opened);
        runtime_ = std::make_unique<Runtime>(2);
        engine_ = PipelineExecutor::create(
            ExecutorParts{.runtime = runtime_->executor(),
                          .runner = executor::make_invocation_runner(executor::testing::with_stats()),
                          .traces = traces_});
    }
    void TearDown() override {
        EXPECT_TRUE(executor::testing::close_and_drain(*engine_));
        // The pool's last completions post to the runtime: it goes first.
        pool_.join();
        runtime_.reset();
    }

    store::DeadLetterStore letters() const { return store::DeadLetterStore(traces_); }
    store::testing::SideDb side() const { return store::testing::SideDb((dir_ / "pipeline_traces.db").string()); }

    // Parks a letter at once, without the hand-off; its id.
    std::int64_t park(const store::NewDeadLetter& letter) {
        auto db = traces_->connection().lock_ignoring_poison();
        auto id = store::DeadLetterStore::insert(db, store::DeadLetterStore::prepare(letter, nullptr));
        EXPECT_TRUE(id);
        return id.value_or(0);
    }

    ReplayRequest request(std::int64_t id, ReplayTarget target = {}, std::chrono::milliseconds wait = 10s) {
        return ReplayRequest{.id = id,
                             .target = std::move(target),
                             .wait = wait,
                             .actor = operator_actor(),
                             .store = letters(),
                             .executor = engine_,
                             .claims = claims_};
    }
    std::expected<ReplayOutcome, store::DeadLetterError> replay_now(ReplayRequest r) {
        return runtime_->run(replay(std::move(r)));
    }

    store::DeadLetter letter(std::int64_t id) const { return letters().get_locked(id).value(); }
    // The letter's audit actions, oldest first.
    std::vector<std::string> actions(std::optional<std::int64_t> id) const {
        std::vector<std::string> out;
        for (const auto& entry : letters().audit_trail(id, 100)) out.insert(out.begin(), entry.action);
        return out;
    }
    // Waits until the letter leaves "open"; its status then.
    std::string settled_status(std::int64_t id, std::chrono::milliseconds timeout = 10s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto status = letter(id).status;
            if (status != store::kStatusOpen || std::chrono::steady_clock::now() > end) return status;
            std::this_thread::sleep_for(2ms);
        }
    }

    secrets::testing::TempDir dir_;
    asio::thread_pool pool_{2};
    std::atomic<bool> drop_tasks_{false};
    std::shared_ptr<store::TraceStore> traces_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<PipelineExecutor> engine_;
    std::shared_ptr<ReplayClaims> claims_ = ReplayClaims::create();
};

}  // namespace kelm::pipeline::dead_letters::testing
