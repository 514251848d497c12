// Retention of data.db: rows older than the age limit go first, then the
// oldest rows until the pages in use fit the size limit, in deletes of at
// most 10000 rows with short pauses so writers and readers get the
// connection between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/error.hpp"
#include "core/periodic_task.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::telemetry {

// The limits of the `storage` section (its retention_days and max_size_mb).
struct RetentionLimits {
    // Whole days; 0 means no age limit.
    std::uint64_t retention_days = 7;
    // Mebibytes of pages in use; 0 means no size limit.
    std::uint64_t max_size_mb = 0;
};

inline constexpr std::int64_t kRetentionBatch = 10000;

// Waits between two delete batches (20 ms in service; tests count them);
// false when the run is to end there, as at shutdown.
using RetentionPause = std::function<bool()>;

// Milliseconds since the epoch of `now` minus the age limit; the smallest
// value (nothing is older) when the limit reaches past what can be
// represented, so an absurd limit never removes young rows.
std::int64_t retention_cutoff_ms(std::int64_t now_ms, std::uint64_t retention_days);

// The bytes of the pages in use: page_size * (page_count - freelist_count).
Result<std::int64_t> telemetry_size_bytes(const TelemetryStore& store);

// One cleanup run at `now_ms`: the age step, then the size step. Returns the
// rows removed; on an error, or when a pause says to stop, the run ends
// there (rows already removed stay removed). A run that removed rows ends with a passive WAL checkpoint and
// the line "Retention cleanup: removed {} old records".
Result<std::uint64_t> prune_once(const TelemetryStore& store, const RetentionLimits& limits, std::int64_t now_ms,
                                 const RetentionPause& pause);

// The hourly task: the first run at once, then every period; runs missed
// while one lasts longer are made up at once. Failures are logged as
// "Retention cleanup failed: {}" and retried at the next tick. Stops when
// dropped.
class RetentionTask {
public:
    RetentionTask(TelemetryStore store, RetentionLimits limits,
                  std::chrono::milliseconds period = std::chrono::hours(1));
    RetentionTask(const RetentionTask&) = delete;
    RetentionTask& operator=(const RetentionTask&) = delete;

private:
    core::PeriodicTask task_;
};

}  // namespace kelm::telemetry
