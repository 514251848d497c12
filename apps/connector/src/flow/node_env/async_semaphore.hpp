// A counting semaphore that Asio coroutines wait on without blocking their
// thread: the bound on outbound calls in flight across every lane. Waiters
// are served in arrival order; a permit is given back when its holder drops
// it, whichever thread that happens on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kelm::pipeline::node_env {

class AsyncSemaphore;

namespace detail {
struct SemaphoreState;
}

// One permit, returned to its semaphore when destroyed or reset. An empty
// permit holds nothing.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    explicit operator bool() const { return state_ != nullptr; }
    void reset();

private:
    friend struct detail::SemaphoreState;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
};

class AsyncSemaphore {
public:
    // The largest permit count a semaphore can hold.
    static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

    // `permits` above kMaxPermits is a programmer error; callers check first.
    explicit AsyncSemaphore(std::uint64_t permits);

    // Waits for a permit behind every earlier waiter. A cancelled wait (the
    // loser of a race against a timer) leaves the queue, takes nothing and
    // gives an empty permit.
    boost::asio::awaitable<SemaphorePermit> acquire() const;

    // Permits free right now.
    std::uint64_t available() const;
    // Coroutines waiting for a permit right now.
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

// One turn (a semaphore of one permit) per name, for work on one thing that
// must not overlap however many hold the name: polls of one node, the
// workers of one printer. Held weakly, so a name's turn goes when nobody
// holds it.
class NamedTurns {
public:
    std::shared_ptr<const AsyncSemaphore> turn(const std::string& name);

private:
    std::mutex mu_;
    std::map<std::string, std::weak_ptr<const AsyncSemaphore>, std::less<>> turns_;
};

}  // namespace kelm::pipeline::node_env
