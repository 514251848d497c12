// The push queue writer: the one thread that stores records in the push
// queue. Producers hand rows over on a bounded channel and never touch
// SQLite; the writer takes whatever is waiting (up to 2000 rows), stores it
// in one transaction, answers the producers that asked, then lets batching
// run and reports the queue's fill.
//
// Producers on their own threads (poll loops) may wait (`store_wait`);
// producers on an io_context never do: `hand_off` returns at once, and
// `async_store` / `store_with_ack` answer later on the writer thread, which a
// coroutine turns into a completion on its own executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ack.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
#include "sinks/push_queue/push_queue.hpp"

namespace kelm::sinks::push_queue {

inline constexpr std::size_t kWriterChannelCapacity = 8192;
// Rows one pass stores at most (a message is never split, so the last one
// may carry a pass past it).
inline constexpr std::size_t kMaxPassRows = 2000;

// Answers of producers the writer could not serve.
inline constexpr std::string_view kWriterGoneText = "push worker is gone";
inline constexpr std::string_view kWriteDroppedText = "push worker dropped the write";
inline constexpr std::string_view kWithdrawnText = "the delivery stopped waiting for room in the push queue";

using StoreCallback = std::move_only_function<void(Result<void>)>;

// Answers one producer exactly once; a reply dropped unanswered answers
// kWriteDroppedText, so no producer waits for ever.
class StoreReply {
public:
    StoreReply() = default;
    explicit StoreReply(StoreCallback callback) : callback_(std::move(callback)) {}
    StoreReply(StoreReply&&) noexcept = default;
    StoreReply& operator=(StoreReply&& other) noexcept;
    StoreReply(const StoreReply&) = delete;
    StoreReply& operator=(const StoreReply&) = delete;
    ~StoreReply();

    void answer(Result<void> outcome);
    explicit operator bool() const { return static_cast<bool>(callback_); }

private:
    StoreCallback callback_;
};

// One message on the writer channel.
struct PushWriteRequest {
    enum class Kind : std::uint8_t { write, write_confirmed, flush };
    Kind kind = Kind::write;
    // Serialised records, stored in this order.
    std::vector<std::string> rows;
    // Bytes the producer's admission reserved for the rows; released once
    // they are written.
    std::uint64_t reserved_bytes = 0;
    StoreReply reply;
    // Names a request waiting for the writer, so that its producer can
    // withdraw it.
    std::uint64_t ticket = 0;

    static PushWriteRequest write(std::vector<std::string> rows, std::uint64_t reserved_bytes = 0);
    static PushWriteRequest write_confirmed(std::vector<std::string> rows, std::uint64_t reserved_bytes,
                                            StoreReply reply);
    static PushWriteRequest flush(StoreReply reply);
};

enum class SendStatus : std::uint8_t { sent, full, closed };

// The queue's fill after a pass, for the capacity watch.
struct QueueFill {
    std::uint64_t used_bytes = 0;
    std::uint64_t quota_bytes = 0;
    // Records evicted or refused since the previous report.
    std::uint64_t lost_or_refused = 0;
    bool blocking = false;
};

// When the oldest waiting record began to wait: steady time, so that a step
// of the wall clock neither holds a batch back nor cuts it early.
using WaitStart = std::chrono::steady_clock::time_point;

// What the writer asks of the rest of the push client. Each is optional.
struct PushWriterHooks {
    // Whether `connector.batch` is present and enabled; read once per pass.
    // Batching also needs the durable queue.
    std::function<bool()> batching_enabled;
    // Cuts a batch when one is due; `force` when a flush was taken or the
    // channel closed. `first_pending_at` is the writer's, kept across passes.
    std::function<void(PushQueue&, std::optional<WaitStart>& first_pending_at, bool force)> batching_step;
    // Turns waiting records into single pushes while batching is off.
    std::function<void(PushQueue&, std::optional<WaitStart>& first_pending_at)> release_step;
    // Tells the sender that ready rows wait.
    std::function<void()> wake_sender;
    std::function<void(const QueueFill&)> report_fill;
};

struct PushWriterOptions {
    std::size_t channel_capacity = kWriterChannelCapacity;
    // How often an idle writer runs a pass (batch deadlines, fill reports).
    std::chrono::milliseconds interval{1000};
};

// Figures of the writer's own work.
struct PushWriterStats {
    std::uint64_t passes = 0;
    std::uint64_t write_transactions = 0;
    std::uint64_t rows_stored = 0;
};

class PushQueueWriter {
public:
    PushQueueWriter(std::shared_ptr<PushQueue> queue, PushWriterHooks hooks, PushWriterOptions options = {});
    PushQueueWriter(const PushQueueWriter&) = delete;
    PushQueueWriter& operator=(const PushQueueWriter&) = delete;
    // Closes the channel and waits for the final pass.
    ~PushQueueWriter();

    // Starts the writer thread; requests sent before are kept for it.
    void start();

    // Never waits and asks for no answer. The rows stay with the caller
    // unless they were sent.
    SendStatus hand_off(std::vector<std::string>& rows, std::uint64_t reserved_bytes = 0);
    // Never waits: `done` runs once the rows are stored (success) or the
    // write failed (its error), on the writer thread, or at once with
    // kWriterGoneText when the writer takes no more requests. A full channel
    // keeps the request until there is room. The answer names the request,
    // for `withdraw`; it is 0 when the request was answered at once.
    std::uint64_t async_store(std::vector<std::string> rows, std::uint64_t reserved_bytes, StoreCallback done);
    // Takes back a request the writer has not taken yet (in the channel or
    // waiting for room): its rows are not stored, its reservation is given
    // back and `done` runs with kWithdrawnText.
    // False once the writer has it (it is then stored as usual) or when it
    // was answered already.
    bool withdraw(std::uint64_t ticket);
    // The same, settling the acknowledgement: Done once stored, Retry with
    // the error text when nothing was stored.
    void store_with_ack(std::vector<std::string> rows, std::uint64_t reserved_bytes, core::Ack ack);
    // Waits for room and for the answer: for producers on their own thread.
    Result<void> store_wait(std::vector<std::string> rows, std::uint64_t reserved_bytes = 0);
    // Answered at the end of the pass that takes it (after a forced batch).
    void async_flush(StoreCallback done);
    Result<void> flush_wait();

    // No more requests; the writer stores what it holds, runs its final
    // pass and ends. Requests still waiting for room answer kWriterGoneText.
    void close();
    // True once the final pass is done: every accepted write is stored.
    bool wait_finished(std::chrono::milliseconds timeout);
    bool finished() const;

    // Records lost by failed writes since start.
    std::uint64_t dropped_total() const;
    PushWriterStats stats() const;

private:
    struct Channel;
    void run();
    void run_pass(std::vector<PushWriteRequest>& taken, bool channel_open);
    void answer_gone(PushWriteRequest& request, std::string_view why = kWriterGoneText);

    std::shared_ptr<PushQueue> queue_;
    PushWriterHooks hooks_;
    PushWriterOptions options_;
    std::unique_ptr<Channel> channel_;
    std::thread thread_;

    // Writer-thread state across passes.
    std::optional<WaitStart> first_pending_at_;

    mutable std::mutex state_mu_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::uint64_t dropped_total_ = 0;
    PushWriterStats stats_;
};

}  // namespace kelm::sinks::push_queue
