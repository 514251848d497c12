/*
 * Runs a fixed set of io_context objects, one thread per context, and hands the contexts out in
 * rotation, by index or by load. The load is a counter per lane that a Ticket raises when built
 * and lowers when destroyed, so take can see how many long-lived users each thread has. Both the
 * destructor and a failed constructor end the threads through stop.
 */
#include "http/io_threads.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/thread_name.hpp"

namespace kelm::http {

namespace asio = boost::asio;

struct IoThreads::State {
    struct Lane {
        // One thread runs it: Asio can skip its cross-thread locking.
        asio::io_context io{1};
        // Keeps run from returning while the context has nothing queued. Its initializer uses io,
        // so it must be declared after it.
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
        std::thread thread;
        // Tickets held on this thread.
        std::shared_ptr<std::atomic<std::size_t>> held = std::make_shared<std::atomic<std::size_t>>(0);
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    std::atomic<std::size_t> turn{0};
    bool stopped = false;
};

std::thread start_thread(const ThreadStart& start, std::function<void()> body) {
    return start ? start(std::move(body)) : std::thread(std::move(body));
}

IoThreads::IoThreads(std::size_t count, std::string_view name, const ThreadStart& start)
    : state_(std::make_unique<State>()) {
    count = std::max<std::size_t>(count, 1);
    // Each lane sits behind its own pointer, so the io address a thread captures stays valid.
    for (std::size_t i = 0; i < count; ++i) state_->lanes.push_back(std::make_unique<State::Lane>());
    try {
        for (std::size_t i = 0; i < count; ++i) {
            state_->lanes[i]->thread =
                start_thread(start, [io = &state_->lanes[i]->io, thread_name = fmt::format("{}-{}", name, i)] {
                    core::name_this_thread(thread_name);
                    io->run();
                });
        }
    } catch (...) {
        // A joinable thread left behind would end the process.
        stop();
        throw;
    }
}

IoThreads::~IoThreads() {
    stop();
}

std::size_t IoThreads::size() const {
    return state_->lanes.size();
}

asio::io_context& IoThreads::next() {
    const std::size_t i = state_->turn.fetch_add(1, std::memory_order_relaxed) % state_->lanes.size();
    return state_->lanes[i]->io;
}

IoThreads::Ticket::Ticket(asio::io_context& io, std::shared_ptr<std::atomic<std::size_t>> held)
    : io_(&io), held_(std::move(held)) {
    held_->fetch_add(1, std::memory_order_relaxed);
}

IoThreads::Ticket& IoThreads::Ticket::operator=(Ticket&& other) noexcept {
    // The count this ticket held goes with its old value.
    std::swap(io_, other.io_);
    std::swap(held_, other.held_);
    return *this;
}

IoThreads::Ticket::~Ticket() {
    // Null after a move, so a hold that was passed on is released once.
    if (held_) held_->fetch_sub(1, std::memory_order_relaxed);
}

IoThreads::Ticket IoThreads::take(std::size_t pack) {
    const auto& lanes = state_->lanes;
    // With pack 2 and counts 2, 1, 0 the search ends at lane 1, the first under the pack. With 3,
    // 2, 2 none is under it, and the strict comparison keeps lane 1, the lower of the tie.
    State::Lane* fewest = lanes.front().get();
    for (const auto& lane : lanes) {
        const auto held = lane->held->load(std::memory_order_relaxed);
        if (held < pack) return Ticket(lane->io, lane->held);
        if (held < fewest->held->load(std::memory_order_relaxed)) fewest = lane.get();
    }
    return Ticket(fewest->io, fewest->held);
}

asio::io_context& IoThreads::at(std::size_t index) {
    return state_->lanes[index % state_->lanes.size()]->io;
}

void IoThreads::stop() {
    if (std::exchange(state_->stopped, true)) return;
    for (auto& lane : state_->lanes) {
        lane->work.reset();
        lane->io.stop();
    }
    // Joined in a second pass, once every context has been told to stop. A lane whose thread never
    // started is not joinable.
    for (auto& lane : state_->lanes)
        if (lane->thread.joinable()) lane->thread.join();
}

}  // namespace kelm::http
