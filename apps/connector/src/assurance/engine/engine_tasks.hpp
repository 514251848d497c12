// The tasks one start of line assurance runs (the sweep, the status poll, a
// reader per scanner), kept so that a later start or the ordered shutdown
// can end them: two readers of one scanner, or two sweeps of one engine,
// must never run side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace kelm::assurance {

class EngineTasks {
public:
    EngineTasks() = default;
    EngineTasks(const EngineTasks&) = delete;
    EngineTasks& operator=(const EngineTasks&) = delete;

    // Spawns `task` on `runtime`; it runs until it ends or `stop`.
    void start(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<void> task);
    // Cancels every started task and waits until each has ended (its frame,
    // and so its links, released). Called off the runtime's threads.
    void stop();
    std::size_t running() const;

private:
    struct Group {
        explicit Group(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
        // Signals are not thread-safe: they are touched on the strand only.
        boost::asio::strand<boost::asio::any_io_executor> strand;
        std::list<boost::asio::cancellation_signal> signals;
        mutable std::mutex mu;
        std::condition_variable ended;
        std::size_t running = 0;
    };
    mutable std::mutex mu_;
    std::shared_ptr<Group> group_;
};

}  // namespace kelm::assurance
