// Threads for blocking calls that may take long (a network exchange, an SQL
// statement, an SMTP send), kept off the event loop and off the pool SQLite
// and file work runs on. A thread starts only when work finds none free, up
// to `max_threads`; beyond that work queues. Those who wait bound their own
// wait (call_blocking with a deadline), so a queued call still ends in time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelm::core {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    // Runs what is queued, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::move_only_function<void()> work);
    // Threads started so far.
    std::size_t threads() const;

private:
    void serve();

    const std::size_t max_threads_;
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kelm::core
