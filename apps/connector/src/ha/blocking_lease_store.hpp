// The lease loop's face of a blocking lease backend: each call of the
// backend's object runs on a thread of the store's own, so a slow server
// never holds a loop thread and no other blocking work delays a renewal.
// The loop's time limits abandon a call that hangs: the awaiting side
// resumes while the call runs on, and its late answer is dropped.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/blocking_call.hpp"
#include "core/blocking_pool.hpp"
#include "core/thread_start.hpp"
#include "ha/lease_store.hpp"

namespace kelm::ha {

// `Lease` offers acquire, renew, release and holder as blocking calls, and
// may offer session_lost, which must not wait for a call in progress. A call
// abandoned by the loop may still run when the next one starts, so `Lease`
// serialises its calls itself.
template <typename Lease>
class BlockingLeaseStore final : public LeaseStore {
public:
    BlockingLeaseStore(std::string_view backend, std::shared_ptr<Lease> lease)
        : backend_(backend), lease_(std::move(lease)) {}
    BlockingLeaseStore(const BlockingLeaseStore&) = delete;
    BlockingLeaseStore& operator=(const BlockingLeaseStore&) = delete;
    // Joining the thread while an abandoned call still hangs in the backend
    // would hold the shutdown for as long: that thread is then left to end
    // on its own. Each call owns what it touches.
    ~BlockingLeaseStore() override {
        if (in_flight_->load(std::memory_order_acquire) == 0) return;
        auto* calls = calls_.release();
        try {
            core::start_thread([calls] { delete calls; }).detach();
        } catch (const std::system_error&) {
            // No thread to wait on it: the pool is left to the process's end.
        }
    }

    std::string_view backend() const override { return backend_; }
    boost::asio::awaitable<Result<bool>> acquire() override {
        co_return co_await run([](Lease& l) { return l.acquire(); });
    }
    boost::asio::awaitable<Result<bool>> renew() override {
        co_return co_await run([](Lease& l) { return l.renew(); });
    }
    boost::asio::awaitable<Result<void>> release() override {
        co_return co_await run([](Lease& l) {
            l.release();
            return Result<void>{};
        });
    }
    boost::asio::awaitable<std::optional<std::string>> holder() override {
        co_return co_await run([](Lease& l) { return l.holder(); });
    }
    bool session_lost() const override {
        if constexpr (requires(const Lease& l) { l.session_lost(); })
            return lease_->session_lost();
        else
            return false;
    }

private:
    template <class Call>
    boost::asio::awaitable<std::invoke_result_t<Call&, Lease&>> run(Call call) {
        in_flight_->fetch_add(1, std::memory_order_relaxed);
        auto job = [lease = lease_, in_flight = in_flight_, call]() mutable {
            struct Done {
                std::atomic<int>& count;
                ~Done() { count.fetch_sub(1, std::memory_order_release); }
            } done{*in_flight};
            return call(*lease);
        };
        co_return co_await core::call_blocking_cancellable(*calls_, std::move(job));
    }

    std::string_view backend_;
    std::shared_ptr<Lease> lease_;
    std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
    // One thread: the calls of one loop never overlap but for an abandoned one.
    std::unique_ptr<core::BlockingPool> calls_ = std::make_unique<core::BlockingPool>(1);
};

}  // namespace kelm::ha
