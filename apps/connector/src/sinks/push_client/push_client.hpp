// The push client: the store-and-forward queue (push_queue.db, or a small
// in-memory queue when the durable one is off), the writer thread that alone
// stores rows, the worker thread that alone sends them, and the shared
// settings, counters and capacity watch every producer and reader uses.
// Producers hand records over without waiting (`hand_off`) or wait until
// they are stored (`enqueue_push`, `enqueue_push_wait`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/machine_record.hpp"
#include "sinks/push/push_worker.hpp"
#include "sinks/push_queue/push_queue.hpp"
#include "sinks/push_queue/push_queue_writer.hpp"
#include "flow/sinks/queue_capacity.hpp"

namespace kelm::sinks::push_client {

inline constexpr std::string_view kPushBlockedText = "push queue is full (on_full: block): record refused, retry later";
inline constexpr std::string_view kPushShutDownText = "push queue is shut down";
// A refusal keeps "blocked" the answer to hand-off failures this long.
inline constexpr std::int64_t kBlockedWindowMs = 5000;

// Why `enqueue_push` did not store the records. `blocked` is the refusal of
// a full queue under `on_full: block`: nothing was stored, retry later.
struct EnqueueError {
    bool blocked = false;
    std::string message;
    bool operator==(const EnqueueError&) const = default;
};

using EnqueueResult = std::expected<void, EnqueueError>;

// What one record's non-waiting hand-off came to.
enum class HandOff : std::uint8_t {
    sent,
    not_serialised,
    refused,  // over the quota under `on_full: block`
    channel_closed,
    channel_full,
    shut_down,
};

// Depth and age of the durable queue.
struct QueueStats {
    std::uint64_t depth = 0;
    std::optional<double> oldest_age_secs;
    bool operator==(const QueueStats&) const = default;
};

struct PushClientOptions {
    // Raised once per row moved to the dead letters; may be empty.
    std::function<void(const push::PushDeadLetterEvent&)> report_dead_letter;
    // The queue's capacity alerts; unset: the process-wide alert door.
    QueueCapacity::AlertFn capacity_alert;
    push_queue::PushWriterOptions writer;
    // Unset: the push client's own (connect 5 s, request 10 s, no redirects).
    net::HttpClientRef http;
};

class PushClient {
public:
    // Starts the writer and the worker over `durable` (already opened and
    // flagged), or over a fresh in-memory queue when none is given. Fails
    // only when the HTTP client cannot be built ("Client::new()").
    static Result<std::shared_ptr<PushClient>> start(push::PushSettings settings,
                                                     std::shared_ptr<push_queue::PushQueue> durable,
                                                     PushClientOptions options = {});
    ~PushClient();
    PushClient(const PushClient&) = delete;
    PushClient& operator=(const PushClient&) = delete;

    // ---- Producers ----
    // Stores the records and answers `done` once they are stored (on the
    // writer thread), or at once with a refusal or failure. Records handed to
    // the writer are named by the answer, for `withdraw_push`; 0 otherwise.
    std::uint64_t enqueue_push(std::vector<core::CanonicalMachineData> records,
                               std::function<void(EnqueueResult)> done);
    // A producer that stopped waiting takes back what the writer has not
    // taken yet: nothing of it is stored, and `done` answers the withdrawal.
    bool withdraw_push(std::uint64_t ticket);
    // The same for a producer on its own thread: waits for the answer.
    EnqueueResult enqueue_push_wait(const std::vector<core::CanonicalMachineData>& records);
    // One record, never waiting: serialised, admitted, then offered to the
    // writer channel. Counts and logs its own losses.
    HandOff hand_off(const core::CanonicalMachineData& record);
    // Whether a producer's failure now reads as "blocked": the queue blocks
    // on full with a quota, and is at it or refused within the last 5 s.
    bool blocked_now() const;
    // How long until the worker retries, while the queue is full under
    // `on_full: block` (for the engine's back-pressure); none otherwise.
    std::optional<std::chrono::milliseconds> full_retry_in() const;

    // ---- Readers ----
    // None for the volatile queue or when the query fails.
    std::optional<QueueStats> push_queue_stats() const;
    std::shared_ptr<const push::PushSettings> settings() const { return settings_->current(); }
    // A reload's new settings; the worker retries at once.
    void publish_settings(push::PushSettings settings);
    push_queue::PushQueue& queue() const { return *queue_; }
    const std::shared_ptr<push_queue::PushQueue>& queue_handle() const { return queue_; }
    const push::PushWorkerState& worker_state() const { return *state_; }
    CapacityLevel capacity_level() const { return capacity_->level(); }
    // Records lost by failed queue writes since start.
    std::uint64_t write_losses() const { return writer_->dropped_total(); }
    bool durable() const { return queue_->durable(); }

    // After dead letters were put back: no back-off, and the worker sends now.
    void dead_letters_replayed();

    // ---- Shutdown ----
    // Sets the shutting-down flag; true when it was set already.
    bool begin_shutdown();
    bool shutting_down() const { return shutting_down_.load(); }
    // Closes the writer channel (producers get "push worker is gone") and
    // answers `reply` once the writer's final pass is done.
    void persist_in_flight(std::promise<void> reply);
    bool writer_finished() const { return writer_->finished(); }
    bool wait_writer(std::chrono::steady_clock::time_point deadline);
    // Tells the worker to run its final cycle and waits for it until the
    // deadline; false when it is still busy then (it is left to end alone).
    bool stop_worker(std::chrono::steady_clock::time_point deadline);
    bool worker_stopped() const { return worker_stopped_.load(); }
    // Whether the worker thread has ended, also one a stop left running.
    bool worker_finished() const;
    // Ready rows plus rows waiting for a batch.
    std::int64_t waiting_rows() const;

    std::uint64_t refused_channel_sends() const { return refused_channel_sends_.load(); }

private:
    PushClient() = default;
    void report_fill(const push_queue::QueueFill& fill);
    // Reserves `bytes` against the quota when the queue blocks on full; the
    // reserved amount (0 without admission), or none when refused.
    std::optional<std::uint64_t> admit(std::uint64_t bytes);
    void release(std::uint64_t reserved);

    std::shared_ptr<push_queue::PushQueue> queue_;
    std::shared_ptr<push::PushSettingsCell> settings_;
    std::shared_ptr<push::PushWorkerState> state_;
    std::unique_ptr<QueueCapacity> capacity_;
    std::unique_ptr<push_queue::PushQueueWriter> writer_;
    std::unique_ptr<push::PushWorker> worker_;
    mutable std::mutex worker_mu_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<bool> worker_stopped_{false};
    std::atomic<std::uint64_t> refused_channel_sends_{0};
    std::mutex persist_mu_;
    std::thread persist_waiter_;
};

}  // namespace kelm::sinks::push_client
