// The engine's handle on pipeline_traces.db: one connection behind one lock,
// the count of handed-off writes still to run, the trace sample rate and the
// master key. Traces are sampled per invocation id, written after the
// invocation has finished without the lane waiting, listed newest first and
// read one at a time; the dead-letter store works on the same handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/periodic_task.hpp"
#include "flow/model/trace_status.hpp"
#include "flow/store/trace_entry.hpp"
#include "secrets/master_key.hpp"

namespace kelm::db {
class Connection;
}

namespace kelm::pipeline::store {

// Runs database work on the pool for blocking work; unset: inline, as where
// no asynchronous runtime is running.
using BlockingRunner = std::function<void(std::function<void()>)>;

struct TraceSummary {
    std::int64_t invocation_id = 0;
    std::string source;
    // As stored.
    std::string ts;
    std::int64_t entry_count = 0;
    model::TraceStatus status;
    bool operator==(const TraceSummary&) const = default;
};

struct Trace {
    std::int64_t invocation_id = 0;
    std::string source;
    std::string ts;
    std::vector<TraceEntry> entries;
    bool operator==(const Trace&) const = default;
};

// Whether an invocation is traced at `rate`: a fixed hash of the id, so the
// decision is the same wherever it is made. NaN traces nothing.
bool trace_sampled(double rate, std::int64_t invocation_id);

// One stored row as the list shows it.
TraceSummary trace_row_summary(std::int64_t invocation_id, std::string source, std::string ts, std::string entries,
                               const secrets::MasterKey* key);

class TraceStore : public std::enable_shared_from_this<TraceStore> {
public:
    // The list reads at most this many rows.
    static constexpr std::uint64_t kMaxListed = 500;

    // Opens the file (see open_trace_db); the rate is clamped into 0..1.
    static Result<std::shared_ptr<TraceStore>> open(const std::string& path, secrets::MasterKeyRef key,
                                                    double sample_rate, BlockingRunner blocking = {});

    // Whether the invocation is traced; never without a store.
    static bool samples(const TraceStore* store, std::int64_t invocation_id);

    // Retention at `now`; fails with "trace store poisoned: ..." on a
    // poisoned connection.
    Result<std::int64_t> prune(const core::Instant& now) const;

    // A finished trace: messages masked, entries encoded and sealed here,
    // the insert handed off.
    void write(std::int64_t invocation_id, std::string source, std::vector<TraceEntry> entries);
    // The row itself, replacing one of the same id; a failure is logged.
    void insert(std::int64_t invocation_id, const std::string& source, const std::string& entries_text) const;
    // Newest first; the limit made 1..500. Empty on a poisoned connection or
    // a failed statement.
    std::vector<TraceSummary> list(std::uint64_t limit) const;
    // None when there is no such row, it cannot be read, or the connection
    // is poisoned.
    std::optional<Trace> get(std::int64_t invocation_id) const;

    // Runs `work` through the blocking runner (inline without one), counted
    // in flight until it has run.
    void hand_off(std::function<void()> work);
    // Handed-off writes not yet run; the ordered shutdown waits for 0.
    std::int64_t in_flight() const { return in_flight_->load(); }

    db::Connection& connection() const { return *connection_; }
    const secrets::MasterKey* master_key() const { return key_.get(); }
    double sample_rate() const { return sample_rate_; }

private:
    TraceStore(std::shared_ptr<db::Connection> connection, secrets::MasterKeyRef key, double sample_rate,
               BlockingRunner blocking);

    std::shared_ptr<db::Connection> connection_;
    secrets::MasterKeyRef key_;
    double sample_rate_;
    BlockingRunner blocking_;
    // Shared with the handed-off tasks, which may outlive a dropped handle.
    std::shared_ptr<std::atomic<std::int64_t>> in_flight_;
};

// Retention of the file: once per period, the first a whole period after
// the start, so a service restarted often never prunes at start-up; logs what
// it removed or why it failed, and tries again at the next tick. Stops when
// dropped.
class TraceRetentionTask {
public:
    explicit TraceRetentionTask(std::shared_ptr<const TraceStore> store,
                                std::chrono::milliseconds period = std::chrono::hours(24));

private:
    core::PeriodicTask task_;
};

}  // namespace kelm::pipeline::store
