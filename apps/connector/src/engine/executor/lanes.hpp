// Lanes: each pipeline key's records run on a few lanes, each a bounded
// first-in-first-out queue with exactly one task taking its jobs one at a
// time. A full queue makes its sender wait (a coroutine suspends, a poll
// thread blocks) instead of dropping anything; the task ends once every
// sender has let go and the queue is drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/executor/route_table.hpp"
#include "flow/records/frame.hpp"

namespace kelm::pipeline::executor {

struct ExecutorShared;

struct LaneJob {
    records::Frame frame;
    // Where the run starts; the pipeline's entry when absent.
    std::optional<std::string> start_node;
    RouteKey pipeline_key;
};

class LaneQueue {
public:
    explicit LaneQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full. False when the queue takes no more
    // jobs; the job is dropped then.
    boost::asio::awaitable<bool> send(LaneJob job);
    // The same for a thread outside the lanes' runtime, which it blocks;
    // with `until`, no longer than that: a sender on a pool the lanes' own
    // steps wait for must not wait on them for ever. The job is dropped when
    // its wait ends first.
    bool send_blocking(LaneJob job, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

    // The next job in order; none once the queue is closed and drained.
    boost::asio::awaitable<std::optional<LaneJob>> receive();

    // No sender is left: the receiver drains what is queued, then stops.
    void close();
    // The receiver is gone: queued and waiting jobs are dropped, waiting
    // senders hear false.
    void abandon();

    std::size_t capacity() const { return capacity_; }
    std::size_t queued() const;

private:
    using Wake = std::move_only_function<void(std::optional<LaneJob>)>;
    struct Waiter {
        LaneJob job;
        std::move_only_function<void(bool)> done;
        // Who waits, for a sender that gives up.
        const void* sender = nullptr;
    };
    enum class Push { taken, to_receiver, full, refused };

    Push try_push_locked(LaneJob& job, Wake& wake);
    LaneJob pop_locked(std::move_only_function<void(bool)>& admitted);

    mutable std::mutex mu_;
    std::deque<LaneJob> buffer_;
    // Senders waiting for room, in arrival order.
    std::deque<Waiter> waiters_;
    Wake receiver_;
    const std::size_t capacity_;
    bool closed_ = false;
    bool abandoned_ = false;
};

// The sending end of one lane; the last copy let go closes the queue.
class LaneSender {
public:
    explicit LaneSender(std::shared_ptr<LaneQueue> queue);
    ~LaneSender();
    LaneSender(const LaneSender&) = delete;
    LaneSender& operator=(const LaneSender&) = delete;

    LaneQueue& queue() const { return *queue_; }

private:
    std::shared_ptr<LaneQueue> queue_;
};

// A lane task as shutdown sees it: whether it has ended, and a bounded wait.
class LaneTask {
public:
    LaneTask();

    bool finished() const;
    // True when the task ended by `deadline`.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

    void mark_finished() const;

private:
    struct State {
        mutable std::mutex mu;
        mutable std::condition_variable cv;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
};

struct StartedLane {
    std::shared_ptr<LaneSender> sender;
    LaneTask task;
};

// Makes a lane of `capacity` jobs and starts its task on `runtime`.
StartedLane start_lane(std::shared_ptr<ExecutorShared> core, const boost::asio::any_io_executor& runtime,
                       std::size_t capacity);

// Runs one job as its lane does (exposed for the lane task and its tests).
boost::asio::awaitable<void> run_lane_job(ExecutorShared& core, LaneJob job);

}  // namespace kelm::pipeline::executor
