// Age and size cleanup of data.db and the hourly task that runs it.
#include "telemetry/retention.hpp"

#include <limits>
#include <stop_token>

#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "db/connection.hpp"

namespace kelm::telemetry {

namespace {

constexpr std::int64_t kMiB = 1048576;

// Gives the first column of the first row, and passes a prepare or step error up unchanged.
Result<std::int64_t> pragma_int(const db::Lock& lock, std::string_view sql) {
    auto stmt = lock.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto r = stmt->step_row(); !r) return fail(std::move(r.error()));
    return stmt->int64(0);
}

// Free pages are left out because a delete puts pages on the freelist without necessarily
// shrinking the file; counting them could keep the size step deleting after enough rows were gone.
// With 4096-byte pages, 1000 in total and 200 free, the result is 3276800. The caller's one lock
// spans all three reads.
Result<std::int64_t> size_in_use(const db::Lock& lock) {
    auto page_count = pragma_int(lock, "PRAGMA page_count");
    if (!page_count) return page_count;
    auto freelist = pragma_int(lock, "PRAGMA freelist_count");
    if (!freelist) return freelist;
    auto page_size = pragma_int(lock, "PRAGMA page_size");
    if (!page_size) return page_size;
    return *page_size * (*page_count - *freelist);
}

// Runs one delete with its parameters bound by `bind`; the rows removed.
template <class Bind>
Result<std::int64_t> delete_batch(const db::Lock& lock, std::string_view sql, Bind bind) {
    auto stmt = lock.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    bind(*stmt);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    // Read while the caller still holds the lock, before another statement on the connection can
    // replace the count.
    return lock.changes();
}

// Holds the lock for one batch only, so the pause between batches runs without it. The limit sits
// in a subquery because plain SQLite builds have no LIMIT on DELETE. The comparison is strict: a
// row exactly at the cutoff stays.
Result<std::int64_t> delete_older(db::Connection& conn, std::int64_t cutoff) {
    auto lock = conn.lock();
    if (!lock) return fail(std::move(lock.error()));
    return delete_batch(*lock, "DELETE FROM telemetry WHERE id IN (SELECT id FROM telemetry WHERE ts_ms < ?1 LIMIT ?2)",
                        [&](db::Statement& s) { s.bind(1, cutoff).bind(2, kRetentionBatch); });
}

// Measures and deletes under the same lock, so the decision fits the rows it removes. A result of
// 0 means that the size fits or that no rows are left, and either way the caller must stop. The id
// breaks ties between equal timestamps.
Result<std::int64_t> delete_oldest_over(db::Connection& conn, std::int64_t cap) {
    auto lock = conn.lock();
    if (!lock) return fail(std::move(lock.error()));
    auto size = size_in_use(*lock);
    if (!size) return fail(std::move(size.error()));
    if (*size <= cap) return 0;
    return delete_batch(
        *lock, "DELETE FROM telemetry WHERE id IN (SELECT id FROM telemetry ORDER BY ts_ms ASC, id ASC LIMIT ?1)",
        [&](db::Statement& s) { s.bind(1, kRetentionBatch); });
}

std::uint64_t finish_run(db::Connection& conn, std::uint64_t removed) {
    if (removed > 0) {
        // A failed lock or checkpoint is ignored, since the rows are already gone and the count
        // still holds. A passive checkpoint does not wait for readers or writers.
        if (auto lock = conn.lock()) (void)lock->exec("PRAGMA wal_checkpoint(PASSIVE);");
        core::module_logger("kelm_loom")->info("Retention cleanup: removed {} old records", removed);
    }
    return removed;
}

}  // namespace

std::int64_t retention_cutoff_ms(std::int64_t now_ms, std::uint64_t retention_days) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t kDayMs = 86'400'000;
    // Tested before the multiplication, which would wrap: 106751991167 days is the largest limit
    // whose milliseconds fit.
    if (retention_days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kDayMs) return kMin;
    const auto span = static_cast<std::int64_t>(retention_days * kDayMs);
    // Compares against kMin + span, which cannot overflow, as now_ms - span could. For 7 days the
    // span is 604800000, so 1750000000000 gives 1749395200000.
    if (now_ms < kMin + span) return kMin;
    return now_ms - span;
}

Result<std::int64_t> telemetry_size_bytes(const TelemetryStore& store) {
    auto lock = store.connection().lock();
    if (!lock) return fail(std::move(lock.error()));
    return size_in_use(*lock);
}

Result<std::uint64_t> prune_once(const TelemetryStore& store, const RetentionLimits& limits, std::int64_t now_ms,
                                 const RetentionPause& pause) {
    std::uint64_t removed = 0;
    auto& conn = store.connection();
    if (limits.retention_days > 0) {
        const std::int64_t cutoff = retention_cutoff_ms(now_ms, limits.retention_days);
        for (;;) {
            auto n = delete_older(conn, cutoff);
            if (!n) return fail(std::move(n.error()));
            removed += static_cast<std::uint64_t>(*n);
            // A batch that is not full means nothing older is left. 25000 old rows go as 10000,
            // 10000 and 5000 with two pauses; exactly 10000 need a second, empty delete to find
            // the end.
            if (*n != kRetentionBatch) break;
            // Returns rather than breaks, so a stop during the age step also skips the size step.
            if (!pause()) return finish_run(conn, removed);
        }
    }
    // Above 8796093022207 MiB the byte count no longer fits in 64 signed bits, and the limit
    // counts as none.
    if (limits.max_size_mb > 0 &&
        limits.max_size_mb <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMiB)) {
        const auto cap = static_cast<std::int64_t>(limits.max_size_mb) * kMiB;
        for (;;) {
            auto n = delete_oldest_over(conn, cap);
            if (!n) return fail(std::move(n.error()));
            removed += static_cast<std::uint64_t>(*n);
            // Unlike the age step, this loop goes on after a short batch and measures again; only
            // 0 ends it.
            if (*n == 0) break;
            if (!pause()) break;
        }
    }
    return finish_run(conn, removed);
}

RetentionTask::RetentionTask(TelemetryStore store, RetentionLimits limits, std::chrono::milliseconds period)
    : task_(period, core::PeriodicTask::Pace::fixed_rate, [store = std::move(store), limits](std::stop_token stop) {
          // A stop ends the run at its next pause, not after the whole backlog.
          auto pause = [&stop] { return core::sleep_unless_stopped(std::chrono::milliseconds(20), stop); };
          // The clock is read on each run, so the cutoff moves forward with time. A backlog of
          // 1000000 expired rows takes 100 full batches, hence about 2 seconds of pauses on top of
          // the deletes.
          auto r = prune_once(store, limits, core::Instant::now().unix_millis(), pause);
          if (!r) core::module_logger("kelm_loom")->warn("Retention cleanup failed: {}", r.error().message);
      }) {}

}  // namespace kelm::telemetry
