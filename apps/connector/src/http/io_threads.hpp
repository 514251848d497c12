// Threads that each run an io_context of their own, for the HTTP server's
// connections and the engine's lanes: a connection or a lane lives on one
// thread, so its work needs no strand and threads do not wake each other.
// The service's other work (timers, the collaboration room) keeps its
// shared io_context.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace kelm::http {

// Starts a thread running `body`. Empty: std::thread itself; tests stand in
// one that refuses, as the system does when it has no thread to give.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

// A thread through `start`, or std::thread when it is empty.
std::thread start_thread(const ThreadStart& start, std::function<void()> body);

class IoThreads {
public:
    // Starts `count` threads (at least one), each running its own context
    // until `stop`, named `<name>-<i>` (what `top -H` shows; at most 15
    // characters are kept). When one cannot be started, those already
    // running are stopped and joined and the error is thrown.
    explicit IoThreads(std::size_t count, std::string_view name = "kelm-io", const ThreadStart& start = {});
    // Stops and joins.
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    std::size_t size() const;
    // The contexts in turn, one per call; from any thread.
    boost::asio::io_context& next();

    // A thread's hold on it for one long-lived user (a connection): counted
    // until the ticket goes, from whichever thread it goes on.
    class Ticket {
    public:
        Ticket(boost::asio::io_context& io, std::shared_ptr<std::atomic<std::size_t>> held);
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        boost::asio::io_context& io() const { return *io_; }

    private:
        boost::asio::io_context* io_;
        std::shared_ptr<std::atomic<std::size_t>> held_;
    };
    // The first thread holding fewer than `pack` users, else the one holding
    // fewest. Few users then share a few threads, which each find more to do
    // between waits (a thread woken for every request costs more processor
    // time than the request); many spread over all of them. Calls must not
    // overlap (one acceptor's strand makes them).
    Ticket take(std::size_t pack);
    // The context of thread `index` modulo their count: the same index
    // always names the same thread.
    boost::asio::io_context& at(std::size_t index);
    // Stops every context and joins its thread; once, from outside the
    // threads.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelm::http
