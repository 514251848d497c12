// The push worker: the one sender of push requests. It takes ready rows from
// the store-and-forward queue in id order, posts each, and acknowledges,
// dead-letters or holds them with back-off. The decisions are plain functions
// over a small queue interface; the loop runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "sinks/push/push_protocol.hpp"

namespace kelm::sinks::push {

// What the worker needs of the queue store. Each call is one unit of work on
// the store (one transaction where rows change).
class PushQueueOps {
public:
    virtual ~PushQueueOps() = default;
    // Up to `limit` rows ready to send with ids above `after_id`, in
    // ascending id order.
    virtual Result<std::vector<QueuedPush>> fetch_ready(std::size_t limit, std::int64_t after_id) = 0;
    // How many rows ready to send have an id at or below `id`.
    virtual Result<std::uint64_t> ready_through(std::int64_t id) = 0;
    // Deletes delivered rows.
    virtual Result<void> ack(std::span<const std::int64_t> ids) = 0;
    // Moves every listed row to the dead letters with the status (none when
    // the refusal had no HTTP status) and reason, all or nothing.
    virtual Result<void> move_to_dead(std::span<const std::int64_t> ids, std::optional<std::uint16_t> status,
                                      std::string_view reason) = 0;
};

// Delivery state the push status reads while the worker writes it.
class PushWorkerState {
public:
    std::optional<std::string> last_error() const {
        std::lock_guard lock(mutex_);
        return last_error_;
    }
    void set_last_error(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(error);
    }

    std::atomic<std::uint64_t> sent_total{0};
    std::atomic<std::uint64_t> dead_total{0};
    // Added to by the queue writer for records lost by a failed write.
    std::atomic<std::uint64_t> dropped_total{0};
    std::atomic<std::int64_t> last_success_ms{0};
    std::atomic<std::uint32_t> consecutive_failures{0};
    // Unix milliseconds of the next attempt; 0 while no back-off runs.
    std::atomic<std::int64_t> next_attempt_ms{0};

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_error_;
};

// The current push settings; a reload publishes a new copy as a whole and
// readers keep the copy they took.
class PushSettingsCell {
public:
    explicit PushSettingsCell(PushSettings settings)
        : current_(std::make_shared<const PushSettings>(std::move(settings))) {}
    std::shared_ptr<const PushSettings> current() const {
        std::shared_lock lock(mutex_);
        return current_;
    }
    void publish(PushSettings settings) {
        auto next = std::make_shared<const PushSettings>(std::move(settings));
        std::unique_lock lock(mutex_);
        current_ = std::move(next);
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const PushSettings> current_;
};

// The pipeline-failure alert raised for a row moved to the dead letters.
struct PushDeadLetterEvent {
    std::string_view outcome = "dead_letter";
    std::string_view pipeline = "push";
    std::string_view node_id = "push-queue";
    std::string_view node_kind = "push";
    std::string_view source = "push";
    std::string_view machine_id;
    std::string error;
    std::uint64_t invocation = 0;
};

// The parts of the push client the worker works with.
struct PushWorkerContext {
    std::shared_ptr<PushQueueOps> queue;
    net::HttpClientRef http;
    std::shared_ptr<PushSettingsCell> settings;
    std::shared_ptr<PushWorkerState> state;
    // Raises the alert; may be empty.
    std::function<void(const PushDeadLetterEvent&)> report_dead_letter;
};

// Owned by the worker for its life, both starting at 0.
struct PushWorkerCounters {
    // Consecutive failed attempts; drives the back-off.
    std::uint32_t failures = 0;
    // Consecutive rows moved to the dead letters.
    std::uint32_t rejections = 0;
};

inline constexpr std::size_t kPushPageRows = 100;
// After this many dead-lettered rows in a row, refusals hold delivery instead.
inline constexpr std::uint32_t kMaxConsecutiveRejections = 50;
// The most of an answer's body that is read (only a refusal's first
// characters are kept); past it the answer counts by its status alone.
inline constexpr std::size_t kPushAnswerMaxBytes = 64 * 1024;

// Records a failed attempt of row `row_id` and returns the wait before the
// next: the answer's delay when it gave one, else the back-off.
std::chrono::milliseconds record_push_failure(PushWorkerState& state, std::uint32_t& failures, std::int64_t row_id,
                                              std::optional<std::chrono::milliseconds> delay, std::string_view reason);

// One delivery cycle: the wait before the next attempt, or none when nothing
// is left to do for now (and always none when `final`).
std::optional<std::chrono::milliseconds> push_cycle(const PushWorkerContext& ctx, PushWorkerCounters& counters,
                                                    bool final);

// The worker's thread: a cycle at once, then whenever a back-off ends, on
// every wake-up and at least every 5 s while idle; a settings change or a
// replay of dead letters cuts a back-off short and resets it; stopping runs
// one final cycle.
class PushWorker {
public:
    explicit PushWorker(PushWorkerContext ctx);
    ~PushWorker();
    PushWorker(const PushWorker&) = delete;
    PushWorker& operator=(const PushWorker&) = delete;

    // New rows are ready.
    void wake();
    // The settings cell holds a new copy.
    void settings_changed();
    // Dead letters are back in the queue: they are sent at once, even during
    // a back-off.
    void dead_letters_replayed();
    // Asks for the final cycle and waits up to `limit` for it; false when the
    // worker is still busy then (it is left to finish on its own).
    // Whether the thread has ended its last cycle (also after a stop that
    // left it running past its deadline).
    bool finished() const;
    bool stop(std::chrono::milliseconds limit);

private:
    void restart_back_off();

    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kelm::sinks::push
