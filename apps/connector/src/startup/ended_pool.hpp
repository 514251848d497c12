// A BlockingPool that start-up owns and ends at a chosen point of the
// shutdown. Users keep a weak reference and hold the pool only while they
// hand work to it or wait on it, so ending it waits for those and runs what
// is queued; a user that comes after the end finds no pool and falls back
// to its way without one, instead of posting into a destroyed pool.
#pragma once

#include <cstddef>
#include <future>
#include <memory>

#include "core/blocking_pool.hpp"

namespace kelm::startup {

class EndedPool {
public:
    explicit EndedPool(std::size_t max_threads)
        : pool_(new core::BlockingPool(max_threads), [this](core::BlockingPool* pool) {
              delete pool;
              ended_.set_value();
          }) {}
    ~EndedPool() { end(); }
    EndedPool(const EndedPool&) = delete;
    EndedPool& operator=(const EndedPool&) = delete;

    std::weak_ptr<core::BlockingPool> weak() const { return pool_; }
    // Runs what is queued and waits for the users still holding the pool.
    void end() {
        if (!pool_) return;
        pool_.reset();
        ended_future_.wait();
    }

private:
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
    std::shared_ptr<core::BlockingPool> pool_;
};

}  // namespace kelm::startup
