// Shared by the tests of line assurance's tasks: a running event loop and
// blocking pool to start them on, and a wait for a condition they bring
// about.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "assurance/engine/assurance_engine.hpp"

namespace kelm::assurance::testing {

class TaskRuntime {
public:
    TaskRuntime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~TaskRuntime() {
        guard_.reset();
        io_.stop();
        thread_.join();
        pool_.join();
    }
    AssuranceRuntime runtime() { return {.runtime = io_.get_executor(), .blocking = pool_.get_executor()}; }
    // Runs `work` on the loop and waits for its result. The loop outlives
    // the pool, whose threads may still hold its executor as work returns.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    boost::asio::thread_pool pool_{2};
    std::thread thread_;
};

// True once `holds` does; false if it still does not after a generous
// bound, so a broken reader fails the test instead of hanging it.
inline bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 3000; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds();
}

inline std::uint64_t reads_of(const AssuranceEngine& engine, const std::string& scanner) {
    const auto state = engine.scanner_state(scanner);
    return state ? state->reads : 0;
}

}  // namespace kelm::assurance::testing
