// A one-thread blocking pool whose thread a test holds, so that the next
// job posted stays queued until the test lets it go.
#pragma once

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "core/blocking_pool.hpp"

namespace kelm::core::test_support {

class HeldPool {
public:
    HeldPool() : pool_(std::make_shared<BlockingPool>(1)) {
        pool_->post([this] {
            std::unique_lock lock(mu_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return holding_; });
    }
    ~HeldPool() { release(); }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;

    const std::shared_ptr<BlockingPool>& pool() const { return pool_; }

    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Lets the thread go and waits until it has taken every job queued
    // before this call: one thread takes them in turn.
    void release_and_drain() {
        release();
        std::promise<void> drained;
        pool_->post([&] { drained.set_value(); });
        drained.get_future().wait();
    }

private:
    std::shared_ptr<BlockingPool> pool_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

}  // namespace kelm::core::test_support
