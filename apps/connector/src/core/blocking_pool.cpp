#include "core/blocking_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/thread_name.hpp"
#include "core/thread_start.hpp"

namespace kelm::core {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads = std::move(threads_);
    }
    ready_.notify_all();
    for (auto& thread : threads) thread.join();
}

void BlockingPool::post(std::move_only_function<void()> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    // Work already queued counts against the idle threads that will take it.
    if (!stopping_ && idle_ < queue_.size() && threads_.size() < max_threads_) {
        // Room first: a started thread must never be dropped unjoined.
        threads_.reserve(threads_.size() + 1);
        try {
            threads_.push_back(start_thread([this] {
                name_this_thread("kelm-blocking");
                serve();
            }));
            return;
        } catch (const std::system_error&) {
            // A thread already running takes the work in its turn; with none
            // the work would never run, so the caller hears of it instead.
            if (threads_.empty()) {
                queue_.pop_back();
                throw;
            }
        }
    }
    ready_.notify_one();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void BlockingPool::serve() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
    }
}

}  // namespace kelm::core
