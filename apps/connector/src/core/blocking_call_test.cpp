#include "core/blocking_call.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

namespace asio = boost::asio;

// A loop on several threads, as the service runs its runtime, and a pool
// for the blocking work.
class Loops {
public:
    Loops() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Loops() {
        guard_.reset();
        for (auto& t : threads_) t.join();
        pool.join();
    }

    asio::io_context io;
    asio::thread_pool pool{2};

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

TEST(CallBlocking, HandsBackTheResultOrWhatTheWorkThrewOnTheCallersStrand) {
    Loops loops;
    auto strand = asio::make_strand(loops.io);
    auto answer = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::string> {
            std::string seen;
            auto value = co_await call_blocking(loops.pool.get_executor(), [] { return 41 + 1; });
            seen += std::to_string(value) + (strand.running_in_this_thread() ? " home" : " away");
            bool ran = false;
            co_await call_blocking(loops.pool.get_executor(),
                                   [&] { ran = loops.pool.get_executor().running_in_this_thread(); });
            seen += ran ? ", ran on the pool" : ", ran elsewhere";
            try {
                co_await call_blocking(loops.pool.get_executor(),
                                       []() -> int { throw std::runtime_error("disk full"); });
                seen += ", nothing thrown";
            } catch (const std::runtime_error& e) {
                seen += std::string(", threw ") + e.what();
            }
            co_return seen;
        },
        asio::use_future);
    EXPECT_EQ(answer.get(), "42 home, ran on the pool, threw disk full");
}

// The caller is cancelled on its own strand just as the pool answers, again
// and again: the cancellation must never be carried to the pool's threads,
// where it would read the caller's cancellation state after the caller has
// resumed and cleared it. Under AddressSanitizer or ThreadSanitizer a
// cancellation that reaches across shows up here.
TEST(CallBlocking, ACancellationAsTheWorkCompletesStaysWithTheCaller) {
    constexpr int kRuns = 3000;
    Loops loops;
    std::atomic<int> worked{0};
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (int i = 0; i < kRuns; ++i) {
        auto strand = asio::make_strand(loops.io);
        // Lives till the loops have stopped: the finished task's unwinding
        // still reaches it through the slot.
        auto signal = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
        std::promise<int> answered;
        asio::co_spawn(
            strand,
            [&loops, &worked, i]() -> asio::awaitable<int> {
                co_return co_await call_blocking(loops.pool.get_executor(), [&worked, i] {
                    worked.fetch_add(1);
                    return i;
                });
            },
            asio::bind_cancellation_slot(signal->slot(), [&answered](std::exception_ptr e, int value) {
                if (e) {
                    answered.set_exception(e);
                } else {
                    answered.set_value(value);
                }
            }));
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        // The work had finished when the cancellation came: its answer counts.
        ASSERT_EQ(answered.get_future().get(), i);
    }
    EXPECT_EQ(worked.load(), kRuns);
}

}  // namespace
}  // namespace kelm::core
