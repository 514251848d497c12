// Age and size cleanup of data.db and the hourly task that runs it.
#include "storage/retention.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include <spdlog/spdlog.h>

#include "connector/settings/connector_settings.hpp"
#include "core/instant.hpp"
#include "storage/storage_log.hpp"
#include "storage/telemetry_db.hpp"

namespace kelm::storage {

namespace {

constexpr std::int64_t kMiB = 1048576;

// Reads the first column of the first row. A statement that yields no row counts as an error,
// never as zero.
Result<std::int64_t> pragma_int(sqlite3* db, const char* sql) {
    auto stmt = SqlStatement::prepare(db, sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return fail(sqlite_error(db));
    return sqlite3_column_int64(stmt->get(), 0);
}

// Bytes in pages that hold data. Deleted rows leave pages on the freelist, and counting those
// would keep the size above the cap however much was deleted. With 1000 pages, 200 of them free,
// and 4096 bytes a page, the result is 4096 * 800 = 3276800.
Result<std::int64_t> size_in_use(sqlite3* db) {
    auto page_count = pragma_int(db, "PRAGMA page_count");
    if (!page_count) return page_count;
    auto freelist = pragma_int(db, "PRAGMA freelist_count");
    if (!freelist) return freelist;
    auto page_size = pragma_int(db, "PRAGMA page_size");
    if (!page_size) return page_size;
    return *page_size * (*page_count - *freelist);
}

// Runs one delete with its parameters bound by `bind`; the rows removed.
template <class Bind>
Result<std::int64_t> delete_batch(sqlite3* db, const char* sql, Bind bind) {
    auto stmt = SqlStatement::prepare(db, sql);
    if (!stmt) return fail(std::move(stmt.error()));
    bind(stmt->get());
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(sqlite_error(db));
    // The count belongs to the latest change on the connection, so the caller must hold the
    // connection lock across the whole call.
    return sqlite3_changes64(db);
}

// Takes the lock for one batch and frees it on return, so other users of the connection get a turn
// between batches. The comparison is strict: a row exactly at the cutoff stays.
Result<std::int64_t> delete_older(TelemetryDb& conn, std::int64_t cutoff) {
    auto lock = conn.lock();
    if (!lock) return fail(std::move(lock.error()));
    return delete_batch((*lock)->db(),
                        "DELETE FROM telemetry WHERE id IN (SELECT id FROM telemetry WHERE ts_ms < ?1 LIMIT ?2)",
                        [&](sqlite3_stmt* s) {
                            sqlite3_bind_int64(s, 1, cutoff);
                            sqlite3_bind_int64(s, 2, kRetentionBatch);
                        });
}

// Measures and deletes under one lock. It returns 0 when the size is within the cap and also when
// no rows are left, and either ends the caller's loop. The id breaks ties between equal
// timestamps.
Result<std::int64_t> delete_oldest_over(TelemetryDb& conn, std::int64_t cap) {
    auto lock = conn.lock();
    if (!lock) return fail(std::move(lock.error()));
    sqlite3* db = (*lock)->db();
    auto size = size_in_use(db);
    if (!size) return fail(std::move(size.error()));
    if (*size <= cap) return 0;
    return delete_batch(
        db, "DELETE FROM telemetry WHERE id IN (SELECT id FROM telemetry ORDER BY ts_ms ASC, id ASC LIMIT ?1)",
        [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, kRetentionBatch); });
}

}  // namespace

RetentionLimits retention_limits(const connector::StorageConfig& storage) {
    return RetentionLimits{storage.retention_days, storage.max_size_mb};
}

// Saturates at the smallest integer instead of overflowing, and no timestamp is below that, so
// nothing is deleted. For now_ms 1000000000 and 7 days, the span is 604800000 and the cutoff
// 395200000.
std::int64_t retention_cutoff_ms(std::int64_t now_ms, std::uint64_t retention_days) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t kDayMs = 86'400'000;
    if (retention_days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kDayMs) return kMin;
    const auto span = static_cast<std::int64_t>(retention_days * kDayMs);
    // Compared this way round because now_ms - span could overflow, while the minimum plus a
    // non-negative span cannot.
    if (now_ms < kMin + span) return kMin;
    return now_ms - span;
}

Result<std::int64_t> telemetry_size_bytes(const TelemetryStore& store) {
    auto lock = store.connection().lock();
    if (!lock) return fail(std::move(lock.error()));
    return size_in_use((*lock)->db());
}

// Age goes first, so the size pass removes further rows only if the remainder is still too large.
// A limit of 0 skips its pass. An error ends the run, but batches already deleted stay deleted.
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
            // A batch that is not full means no older rows remain.
            if (*n != kRetentionBatch) break;
            pause();
        }
    }
    // The upper bound keeps the multiplication by kMiB from overflowing; a limit beyond it skips
    // the size pass.
    if (limits.max_size_mb > 0 &&
        limits.max_size_mb <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMiB)) {
        const auto cap = static_cast<std::int64_t>(limits.max_size_mb) * kMiB;
        for (;;) {
            auto n = delete_oldest_over(conn, cap);
            if (!n) return fail(std::move(n.error()));
            removed += static_cast<std::uint64_t>(*n);
            // A short batch does not end this loop, as the size has to be measured again after
            // each delete.
            if (*n == 0) break;
            pause();
        }
    }
    if (removed > 0) {
        // A passive checkpoint does not wait for readers or writers. It is best effort: a failed
        // lock or checkpoint does not change the result.
        if (auto lock = conn.lock())
            sqlite3_exec((*lock)->db(), "PRAGMA wal_checkpoint(PASSIVE);", nullptr, nullptr, nullptr);
        storage_logger("kelm_loom")->info("Retention cleanup: removed {} old records", removed);
    }
    return removed;
}

// Lives on the heap so the thread can keep a plain pointer to it. The thread is declared last and
// so destroyed first, while the mutex and condition variable still exist.
struct RetentionTask::State {
    std::mutex mu;
    std::condition_variable_any wake;
    std::jthread thread;
};

RetentionTask::RetentionTask(TelemetryStore store, RetentionLimits limits, std::chrono::milliseconds period)
    : state_(std::make_unique<State>()) {
    State* st = state_.get();
    st->thread = std::jthread([st, store = std::move(store), limits, period](std::stop_token stop) {
        // The predicate is never true, so the wait ends after 20 ms or on a stop request.
        auto pause = [&] {
            std::unique_lock lock(st->mu);
            st->wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
        };
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            auto r = prune_once(store, limits, core::Instant::now().unix_millis(), pause);
            if (!r) storage_logger("kelm_loom")->warn("Retention cleanup failed: {}", r.error().message);
            // Advancing from the previous deadline keeps run time out of the schedule: with an
            // hourly period, a run from 10:00 to 10:05 is followed by one at 11:00. A failed run
            // is logged and tried again then.
            next += period;
            std::unique_lock lock(st->mu);
            st->wake.wait_until(lock, stop, next, [] { return false; });
        }
    });
}

// The stop request wakes either wait, since both were given the token. The join must finish before
// State is freed.
RetentionTask::~RetentionTask() {
    state_->thread.request_stop();
    state_->thread.join();
}

}  // namespace kelm::storage
