// The local history writer: records from the flow become telemetry rows on a
// bounded queue that never makes a producer wait, and one consumer writes
// them to data.db in transactions of up to 1000 rows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "core/error.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::telemetry {

// Answered once every row queued ahead of it was handed to the insert.
using FlushReply = std::shared_ptr<std::promise<void>>;

// A row to write, or a flush request.
using HistoryMessage = std::variant<TelemetryRow, FlushReply>;

// The most record text the history queue holds: its rows are whole records
// (a hook's may be 16 MiB), and a writer behind a slow disk would otherwise
// hold 20,000 of them.
inline constexpr std::size_t kHistoryQueueBytes = std::size_t{256} << 20;

// Bounded, many producers and one consumer; rows and flush requests count
// alike towards the capacity, and rows by their text towards `byte_capacity`
// (a row larger than it still goes into an empty queue).
class HistoryQueue {
public:
    explicit HistoryQueue(std::size_t capacity, std::size_t byte_capacity = kHistoryQueueBytes)
        : capacity_(capacity), byte_capacity_(byte_capacity) {}

    enum class Push { ok, full, closed };
    // Never waits.
    Push try_push(HistoryMessage message);
    // Waits for room; false when the queue is closed.
    bool push_wait(HistoryMessage message);
    // Waits for a message; none once the queue is closed and drained.
    std::optional<HistoryMessage> pop_wait();
    // A message already waiting, or none.
    std::optional<HistoryMessage> try_pop();
    // No more messages are accepted; those queued are still taken.
    void close();

private:
    std::mutex mu_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    // Whether `weight` more bytes fit beside what is queued. Called with `mu_` held.
    bool room_for(std::size_t weight) const {
        return items_.size() < capacity_ && (items_.empty() || bytes_ + weight <= byte_capacity_);
    }

    std::deque<HistoryMessage> items_;
    std::size_t capacity_;
    std::size_t byte_capacity_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

// Writes one batch in one transaction.
using BatchInsert = std::function<Result<void>(std::span<const TelemetryRow>)>;

struct HistoryWriter {
    static constexpr std::size_t kMaxBatch = 1000;
    // Drains the queue until it is closed and empty: takes whatever is
    // waiting (up to kMaxBatch rows), inserts it, answers the flush requests
    // gathered with it. A failed batch is logged and not retried.
    static void run(HistoryQueue& queue, const BatchInsert& insert);
};

// The row of one record: RFC 3339 UTC time with "+00:00", the run state as
// its JSON string (quotes included), the compact record JSON sealed under
// the store's label when a key is given, and the time in Unix milliseconds.
Result<TelemetryRow> telemetry_row_from_record(const core::CanonicalMachineData& record, const secrets::MasterKey* key);

}  // namespace kelm::telemetry
