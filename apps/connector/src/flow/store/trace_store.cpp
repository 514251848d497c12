/*
 * Keeps finished traces as rows of one SQLite table and reads them back. A write masks, encodes
 * and, with a key, seals on the calling thread, then passes the insert to the blocking runner, so
 * a failed insert ends in the log and not at the caller. Reads copy rows out under the connection
 * lock and decode them after it is released. A counter shared with the queued tasks tells how many
 * are outstanding. Sampling is left to the caller: write itself does not consult the rate.
 */
#include "flow/store/trace_store.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "db/connection.hpp"
#include "flow/store/trace_db.hpp"
#include "privacy/masking.hpp"
#include "secrets/sealed.hpp"

namespace kelm::pipeline::store {

namespace {

// Odd, so multiplying modulo 2^64 never maps two ids to the same product. Another value would
// change which ids are traced at a given rate.
constexpr std::uint64_t kSampleMultiplier = 0x27BB2EE687B0B0FDULL;
constexpr std::uint64_t kSampleBuckets = 10000;

double clamp_rate(double rate) {
    if (std::isnan(rate)) return rate;
    return std::clamp(rate, 0.0, 1.0);
}

// The four columns of a trace row, in statement order.
struct TraceRow {
    std::int64_t invocation_id = 0;
    std::string source;
    std::string ts;
    std::string entries;
};

// SQLite can store a value of another type than the column declares, so a row with an unexpected
// one is refused here: list leaves it out and get returns nothing.
std::optional<TraceRow> read_trace_row(const db::Statement& s) {
    if (s.type(0) != db::ColumnType::integer || s.type(1) != db::ColumnType::text ||
        s.type(2) != db::ColumnType::text || s.type(3) != db::ColumnType::text)
        return std::nullopt;
    return TraceRow{s.int64(0), s.text(1), s.text(2), s.text(3)};
}

}  // namespace

bool trace_sampled(double rate, std::int64_t invocation_id) {
    // Written as a negation so that NaN, for which the comparison is false, also ends here.
    if (!(rate > 0.0)) return false;
    if (rate >= 1.0) return true;
    // The cast wraps negative ids into the unsigned range, where overflow is defined. Id 1 lands
    // in bucket 1757, and since the comparison below is strict, rate 0.1757 leaves it out and
    // 0.1758 takes it in.
    const std::uint64_t bucket = (static_cast<std::uint64_t>(invocation_id) * kSampleMultiplier) % kSampleBuckets;
    return rate > static_cast<double>(bucket) / static_cast<double>(kSampleBuckets);
}

TraceSummary trace_row_summary(std::int64_t invocation_id, std::string source, std::string ts, std::string entries,
                               const secrets::MasterKey* key) {
    // A row whose entries do not decode counts 0 steps and so shows as Ok.
    const auto decoded = decode_trace_entries(key, std::move(entries));
    return TraceSummary{invocation_id, std::move(source), std::move(ts), static_cast<std::int64_t>(decoded.size()),
                        overall_trace_status(decoded)};
}

TraceStore::TraceStore(std::shared_ptr<db::Connection> connection, secrets::MasterKeyRef key, double sample_rate,
                       BlockingRunner blocking)
    : connection_(std::move(connection)),
      key_(std::move(key)),
      sample_rate_(clamp_rate(sample_rate)),
      blocking_(std::move(blocking)),
      in_flight_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

Result<std::shared_ptr<TraceStore>> TraceStore::open(const std::string& path, secrets::MasterKeyRef key,
                                                     double sample_rate, BlockingRunner blocking) {
    auto connection = open_trace_db(path, key.get());
    if (!connection) return fail(std::move(connection.error()));
    // The constructor is private, which rules out make_shared. Ownership by a shared_ptr from the
    // start is what lets write call shared_from_this.
    return std::shared_ptr<TraceStore>(
        new TraceStore(std::move(*connection), std::move(key), sample_rate, std::move(blocking)));
}

bool TraceStore::samples(const TraceStore* store, std::int64_t invocation_id) {
    return store != nullptr && trace_sampled(store->sample_rate_, invocation_id);
}

Result<std::int64_t> TraceStore::prune(const core::Instant& now) const {
    auto db = connection_->lock_ignoring_poison();
    // The lock is granted even when poisoned, so the refusal has to be explicit; insert goes ahead
    // without this check.
    if (db.poisoned()) return fail("trace store poisoned: " + std::string(db::kPoisonedLockText));
    return prune_trace_db(db, now);
}

void TraceStore::write(std::int64_t invocation_id, std::string source, std::vector<TraceEntry> entries) {
    // Masking has to precede sealing, since sealed text can no longer be searched for secrets.
    for (auto& entry : entries) {
        if (entry.message) entry.message = privacy::redact_text(std::move(*entry.message));
    }
    std::string text = encode_trace_entries(entries);
    if (key_) text = secrets::seal_text(key_->data_key, key_->key_id, kEntriesLabel, text);
    // The task owns the store through self, so the connection outlives a caller that drops its
    // handle before the insert runs.
    hand_off([self = shared_from_this(), invocation_id, source = std::move(source), text = std::move(text)] {
        self->insert(invocation_id, source, text);
    });
}

void TraceStore::insert(std::int64_t invocation_id, const std::string& source, const std::string& entries_text) const {
    auto db = connection_->lock_ignoring_poison();
    // Taken under the lock, so ts is the time of the insert and not of the invocation.
    const auto ts = table_timestamp(core::Instant::now());
    auto stmt = db.cached(
        "INSERT OR REPLACE INTO pipeline_traces (invocation_id, source, ts, entries_json) VALUES (?1, ?2, ?3, ?4)");
    Result<void> done =
        stmt ? (*stmt)->bind(1, invocation_id).bind_view(2, source).bind_view(3, ts).bind_view(4, entries_text).run()
             : Result<void>(fail(std::move(stmt.error())));
    if (!done)
        core::module_logger("kelm_loom::pipeline::trace")->warn("trace store insert failed: {}", done.error().message);
}

std::vector<TraceSummary> TraceStore::list(std::uint64_t limit) const {
    limit = std::clamp<std::uint64_t>(limit, 1, kMaxListed);
    std::vector<TraceRow> rows;
    {
        auto db = connection_->lock_ignoring_poison();
        if (db.poisoned()) return {};
        auto stmt =
            db.prepare("SELECT invocation_id, source, ts, entries_json FROM pipeline_traces ORDER BY ts DESC LIMIT ?1");
        if (!stmt) return {};
        stmt->bind(1, static_cast<std::int64_t>(limit));
        for (;;) {
            auto row = stmt->step();
            // An error midway discards the rows already read rather than returning a partial list.
            if (!row) return {};
            if (!*row) break;
            if (auto read = read_trace_row(*stmt)) rows.push_back(std::move(*read));
        }
    }
    std::vector<TraceSummary> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        out.push_back(trace_row_summary(row.invocation_id, std::move(row.source), std::move(row.ts),
                                        std::move(row.entries), key_.get()));
    }
    return out;
}

std::optional<Trace> TraceStore::get(std::int64_t invocation_id) const {
    std::optional<TraceRow> row;
    {
        auto db = connection_->lock_ignoring_poison();
        if (db.poisoned()) return std::nullopt;
        auto stmt =
            db.prepare("SELECT invocation_id, source, ts, entries_json FROM pipeline_traces WHERE invocation_id = ?1");
        if (!stmt) return std::nullopt;
        stmt->bind(1, invocation_id);
        auto found = stmt->step();
        if (!found || !*found) return std::nullopt;
        row = read_trace_row(*stmt);
    }
    if (!row) return std::nullopt;
    return Trace{row->invocation_id, std::move(row->source), std::move(row->ts),
                 decode_trace_entries(key_.get(), std::move(row->entries))};
}

void TraceStore::hand_off(std::function<void()> work) {
    // Counted before the runner sees the task, so a waiter cannot read zero while this write is on
    // its way.
    in_flight_->fetch_add(1);
    // The count drops when the task has run, and also when the pool lets go
    // of it unrun: the ordered shutdown waits for this count to reach zero.
    std::shared_ptr<void> counted_once(nullptr, [in_flight = in_flight_](void*) { in_flight->fetch_sub(1); });
    // A shared_ptr runs its deleter even for a null pointer, and copies of the task share one
    // token, so the count falls once however often the function is copied.
    auto counted = [counted_once = std::move(counted_once), work = std::move(work)]() mutable {
        work();
        // Resetting here lowers the count once the work is done, even if the runner still holds
        // the finished function; the lambda is mutable for this.
        counted_once.reset();
    };
    if (blocking_) {
        blocking_(std::move(counted));
    } else {
        counted();
    }
}

TraceRetentionTask::TraceRetentionTask(std::shared_ptr<const TraceStore> store, std::chrono::milliseconds period)
    : task_(period, core::PeriodicTask::Pace::fixed_delay,
            [store = std::move(store), started = false](std::stop_token) mutable {
                // The task's first run falls at its start: that tick only starts the clock.
                if (!std::exchange(started, true)) return;
                auto removed = store->prune(core::Instant::now());
                if (!removed) {
                    core::module_logger("kelm_loom::pipeline::trace")
                        ->warn("pipeline trace retention failed: {}", removed.error().message);
                } else if (*removed > 0) {
                    core::module_logger("kelm_loom::pipeline::trace")
                        ->info("pipeline trace retention: removed {} rows", *removed);
                }
            }) {}

}  // namespace kelm::pipeline::store
