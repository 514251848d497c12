// The bounded row backlog between the ClickHouse or PostgreSQL sink target
// and that sink's writer: producers append rows (refused at the bound under
// `on_full: block`, making room by dropping the oldest queued row under
// `evict_oldest`), the writer takes them all at once when woken, and the
// sink's status slot (last error, rows written, healthy) lives here too.
// Memory only: what it holds is lost when the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ack.hpp"
#include "core/machine_record.hpp"
#include "flow/sinks/queue_capacity.hpp"

namespace kelm::sinks {

inline constexpr std::string_view kBacklogFullText =
    "sink backlog is full (on_full: block): record refused, retry later";

struct SinkRow {
    core::CanonicalMachineData record;
    std::string source;
    // One part of the record's acknowledgement: settled done when the row's
    // batch is committed, retry when the row is evicted or lost at shutdown.
    std::optional<core::Ack> ack;
};

struct SinkStatus {
    std::optional<std::uint64_t> held;
    std::string name;
    std::optional<std::string> last_error;
    std::uint64_t rows_written = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t refused_total = 0;
    bool healthy = true;
    bool operator==(const SinkStatus&) const = default;
};

struct SinkBacklogOptions {
    // The batch size that wakes the writer; 0: only its interval does.
    std::uint64_t flush_rows = 0;
    // 0: no bound.
    std::uint64_t max_backlog_rows = 0;
    bool block = false;
};

class SinkBacklog {
public:
    enum class Push : std::uint8_t { queued, refused };

    // `queue_name` names the queue in its capacity alerts; unset `alert`:
    // the process-wide alert door.
    SinkBacklog(std::string queue_name, SinkBacklogOptions settings, QueueCapacity::AlertFn alert = {});

    // Never waits beyond the short list lock. A queued row takes one part
    // of `ack` (the record's acknowledgement, when it has one); a refused
    // row takes none.
    Push push(SinkRow row, const core::Ack* ack = nullptr);
    // Every waiting row, oldest first.
    std::vector<SinkRow> drain();
    // True once the flush signal was given (a signal given while nobody
    // waits completes the next wait at once); false when `timeout` came first.
    bool wait_signal(std::chrono::milliseconds timeout);
    // Gives the flush signal without a row (a closing sink wakes its writer).
    void wake();

    void set_last_error(std::string message);
    void clear_last_error(std::uint64_t rows_written);
    SinkStatus status(std::string name) const;
    // The fill report to the capacity watch (also after a failed insert).
    void capacity_report();

    // Whether a refused row reads as "blocked" now: the backlog blocks, has
    // a bound, and holds at least that many rows.
    bool full_now() const;
    const SinkBacklogOptions& settings() const { return settings_; }
    std::uint64_t queued() const { return queued_.load(); }
    std::uint64_t refused_total() const { return refused_total_.load(); }
    CapacityLevel capacity_level() const { return capacity_.level(); }

    // Kept by the writer: rows it took and has not inserted, rows it lost.
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> dropped_total{0};

private:
    QueueCapacity capacity_;
    SinkBacklogOptions settings_;
    std::mutex rows_mu_;
    std::deque<SinkRow> rows_;
    std::condition_variable signal_cv_;
    bool signalled_ = false;
    mutable std::mutex status_mu_;
    std::optional<std::string> last_error_;
    std::atomic<std::uint64_t> rows_written_{0};
    std::atomic<std::uint64_t> refused_total_{0};
    std::atomic<bool> failing_{false};
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> refused_since_report_{0};
    std::atomic<std::uint64_t> dropped_at_last_report_{0};
};

}  // namespace kelm::sinks
