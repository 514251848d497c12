// Opening and migrating data.db, batch inserts, the newest-records and
// time-range reads, the device list, and the write and flush paths that
// feed the history writer.
#include "telemetry/telemetry_store.hpp"

#include <array>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "db/connection.hpp"
#include "secrets/sealed.hpp"
#include "telemetry/history_writer.hpp"

namespace kelm::telemetry {

// The state behind every copy of a store handle. It owns the writer thread, so it cannot be
// copied, and it is destroyed when the last handle goes.
struct TelemetryStore::Shared {
    std::shared_ptr<db::Connection> db;
    secrets::MasterKeyRef key;
    std::atomic<std::uint64_t> shed{0};
    // Absent without a writer.
    std::shared_ptr<HistoryQueue> queue;
    // Must be joined before destruction: destroying a joinable `std::thread` ends the process.
    std::thread writer;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    // The last handle gone: the writer writes what is queued, then ends.
    ~Shared() {
        // Close comes before join. The writer ends only once its queue is closed, so joining first
        // would wait on a thread that is still waiting for rows.
        if (queue) queue->close();
        // A store without a writer holds an empty thread, which cannot be joined.
        if (writer.joinable()) writer.join();
    }
};

namespace {

// Runs on every open, hence the IF NOT EXISTS. The telemetry table is created without `ts_ms`, so
// a new database also passes through the migration below, with no rows to convert. WAL mode is
// stored in the file, but `synchronous` belongs to the connection and has to be set each time.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS telemetry ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device_id TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " timestamp TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " data_json TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS obs_series ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " metric TEXT NOT NULL,"
    " labels TEXT NOT NULL,"
    " ts INTEGER NOT NULL,"
    " value REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_obs_metric_time ON obs_series(metric, ts);"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;";

// Run inside one transaction. A text SQLite cannot read as a time (a
// five-digit year, a damaged row) keeps 0, the oldest: as NULL it would
// fail the column's NOT NULL and with it every later start.
constexpr const char* kAddTsMs =
    "ALTER TABLE telemetry ADD COLUMN ts_ms INTEGER NOT NULL DEFAULT 0;"
    "UPDATE telemetry SET ts_ms = "
    "COALESCE(CAST(ROUND((julianday(timestamp) - 2440587.5) * 86400000.0) AS INTEGER), 0);";

// Both indexes end in `id`, so rows with equal times come out in a fixed order without a separate
// sort. They name `ts_ms` and can be created only after that column exists.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_device_ts ON telemetry(device_id, ts_ms, id);"
    "CREATE INDEX IF NOT EXISTS idx_ts ON telemetry(ts_ms, id);"
    "DROP INDEX IF EXISTS idx_device_time;"
    "DROP INDEX IF EXISTS idx_timestamp;";

// The parameter numbers must match the binds in `insert_batch`; `ts_ms` comes last, as ?6.
constexpr std::string_view kInsert =
    "INSERT INTO telemetry (device_id, source, timestamp, state, data_json, ts_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The bracketed condition resumes strictly after the cursor. With the cursor at (1000, 7), row
// (1000, 7) is skipped, while (1000, 8) and (1001, 3) qualify: ids are compared only when the
// times are equal.
constexpr std::string_view kRangeAll =
    "SELECT ts_ms, id, data_json FROM telemetry WHERE ts_ms >= ?1 AND ts_ms <= ?2 "
    "AND (ts_ms > ?3 OR (ts_ms = ?3 AND id > ?4)) ORDER BY ts_ms ASC, id ASC LIMIT ?5";

// The same read for one device. The device takes ?1, which moves each other parameter up by one.
constexpr std::string_view kRangeDevice =
    "SELECT ts_ms, id, data_json FROM telemetry WHERE device_id = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3 "
    "AND (ts_ms > ?4 OR (ts_ms = ?4 AND id > ?5)) ORDER BY ts_ms ASC, id ASC LIMIT ?6";

// The columns every read of rows selects, in order.
constexpr std::array<std::string_view, 3> kRangeColumns = {"ts_ms", "id", "data_json"};

Result<bool> has_ts_ms_column(const db::Lock& lock) {
    // Yields one row per column of the table, with the column's name at index 1.
    auto stmt = lock.prepare("PRAGMA table_info(telemetry)");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return false;
        if (stmt->text(1) == "ts_ms") return true;
    }
}

// Runs on the fresh connection, after the tables exist: adds ts_ms to an
// older layout, swaps the indexes, then seals (or, without a key, checks)
// the stored payloads once the layout is committed.
Result<void> prepare_schema(const db::Lock& lock, const secrets::MasterKey* key) {
    auto has = has_ts_ms_column(lock);
    if (!has) return fail(std::move(has.error()));
    if (!*has) {
        // The new column and its values are committed together. If the column were kept without
        // the update, the next start would find `ts_ms`, skip this branch and leave the old rows
        // at 0.
        auto tx = lock.begin();
        if (!tx) return fail(std::move(tx.error()));
        // Julian day 2440587.5 is the start of 1970, so that moment becomes 0 and one day later
        // (2440588.5) becomes 86400000 milliseconds. An early return here drops the transaction
        // and leaves the old layout in place.
        if (auto r = lock.exec(kAddTsMs); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    // Outside the branch, so the indexes are also ensured on a database that already has the
    // column.
    if (auto r = lock.exec(kIndexes); !r) return r;
    if (auto r = secrets::seal_existing_rows(key, lock, "telemetry", "data_json"); !r)
        return fail(std::move(r.error()));
    return {};
}

// The store names a file it cannot open in its own words, with SQLite's
// reason as the cause; other failures keep SQLite's message.
Error open_error(const std::string& path, Error e) {
    // Recognised by the exact message text, so a change to that wording in the connection code
    // would make this rewrite stop applying.
    if (e.message != "cannot open " + path) return e;
    Error named("Failed to open SQLite database");
    named.causes = std::move(e.causes);
    return named;
}

// Only the message of the failure is kept, as the cause; any causes it had itself are not carried
// over.
Error insert_error(Error cause) {
    return Error("Failed to insert telemetry").caused_by(std::move(cause.message));
}

}  // namespace

// Order of work for one row: step, check the payload's type and encoding, open it, then check the
// two integers. Each failure sets `done_` before it is returned, which is what makes the error
// appear once and the reader end afterwards.
std::optional<Result<StoredTelemetry>> TelemetryRowReader::next() {
    // Without this a further call would step a finished statement, and SQLite may then run the
    // query again from the start.
    if (done_) return std::nullopt;
    auto row = stmt_->step();
    if (!row) {
        done_ = true;
        return Result<StoredTelemetry>(fail(std::move(row.error())));
    }
    if (!*row) {
        done_ = true;
        return std::nullopt;
    }
    // A value of another type would otherwise be converted: a REAL time
    // truncated behind the cursor, a NULL payload read as empty.
    auto stop = [this](Error error) {
        done_ = true;
        return Result<StoredTelemetry>(fail(std::move(error)));
    };
    // The type is checked before the text is fetched, because fetching can convert the value and
    // the original type is then no longer reliable.
    if (auto ok = db::expect_column(*stmt_, 2, db::ColumnType::text, kRangeColumns[2]); !ok)
        return stop(std::move(ok.error()));
    std::string stored = stmt_->text(2);
    if (!core::is_valid_utf8(stored)) return stop(Error(db::column_utf8_error(2, kRangeColumns[2])));
    // The label has to be the one the payload was sealed under.
    auto opened = secrets::open_sealed_text(key_, kTelemetryDataLabel, std::move(stored));
    if (!opened) {
        done_ = true;
        return Result<StoredTelemetry>(fail(opened.error().to_error()));
    }
    // Checked after the payload, so a row that is wrong in several columns is reported for
    // `data_json` first.
    for (int column = 0; column < 2; ++column) {
        const auto name = kRangeColumns[static_cast<std::size_t>(column)];
        if (auto ok = db::expect_column(*stmt_, column, db::ColumnType::integer, name); !ok)
            return stop(std::move(ok.error()));
    }
    return Result<StoredTelemetry>(StoredTelemetry{stmt_->int64(0), stmt_->int64(1), std::move(*opened)});
}

TelemetryRowReader open_telemetry_data_json(db::Statement& statement, const secrets::MasterKey* key) {
    return TelemetryRowReader(statement, key);
}

Result<std::vector<nlohmann::json>> TelemetryRow::decode(db::Statement& query, const secrets::MasterKey* key) {
    std::vector<nlohmann::json> out;
    auto reader = open_telemetry_data_json(query, key);
    std::size_t text_bytes = 0;
    // The total is tested before a row is read, so the row that crosses the bound is still
    // returned. The bound is 33554432 bytes: after 33000000 bytes, a row of 1000000 is read and
    // the loop stops at 34000000. The first row is read whatever its size.
    while (text_bytes < kMaxAnswerTextBytes) {
        auto row = reader.next();
        if (!row) break;
        if (!*row) return fail(std::move(row->error()));
        // Counted before parsing, so a row left out for not being JSON still uses up part of the
        // bound.
        text_bytes += (*row)->data_json.size();
        // Past the bound meant for outside input: a stored record from a
        // deeper source (XML) is one the history answers.
        if (auto value = core::parse_stored_json_text((*row)->data_json)) out.push_back(std::move(*value));
    }
    return out;
}

Result<TelemetryStore> TelemetryStore::open(const std::string& path) {
    // Default options, so this form starts no writer and each write inserts directly.
    return open(path, secrets::master_key(), {});
}

Result<TelemetryStore> TelemetryStore::open(const std::string& path, secrets::MasterKeyRef key,
                                            TelemetryOpenOptions options) {
    auto db = db::Connection::open(path, kCreateSchema);
    if (!db) return fail(open_error(path, std::move(db.error())));
    {
        // The lock is held only for the migration and released at the end of this block, before
        // the writer thread starts and needs the same connection.
        auto lock = (*db)->lock();
        if (!lock) return fail(std::move(lock.error()));
        if (auto r = prepare_schema(*lock, key.get()); !r) return fail(std::move(r.error()));
    }

    auto shared = std::make_shared<Shared>();
    shared->db = *db;
    shared->key = std::move(key);
    if (options.start_writer) {
        shared->queue = std::make_shared<HistoryQueue>(options.queue_capacity);
        // The thread gets its own references to the connection and the queue, not to `Shared`.
        // Holding `Shared` would keep its count above zero, so the destructor that closes the
        // queue would never run.
        shared->writer = std::thread([connection = *db, queue = shared->queue] {
            core::name_this_thread("kelm-telemetry");
            HistoryWriter::run(
                *queue, [&connection](std::span<const TelemetryRow> rows) { return insert_batch(*connection, rows); });
        });
    }
    return TelemetryStore(std::move(shared));
}

// Holds the connection's lock from before the transaction begins until it has ended, so other
// users who take the lock cannot slip statements into it. Any failed row ends the batch, and rows
// already inserted go with it. An empty span commits an empty transaction.
Result<void> TelemetryStore::insert_batch(db::Connection& connection, std::span<const TelemetryRow> rows) {
    auto lock = connection.lock();
    if (!lock) return fail(std::move(lock.error()));
    // Rolled back when dropped before the commit.
    auto tx = lock->begin();
    if (!tx) return fail(std::move(tx.error()));
    auto insert = lock->cached(kInsert);
    if (!insert) return fail(insert_error(std::move(insert.error())));
    db::Statement& s = **insert;
    for (const auto& row : rows) {
        s.bind_view(1, row.device_id)
            .bind_view(2, row.source)
            .bind_view(3, row.timestamp)
            .bind_view(4, row.state)
            .bind_view(5, row.data_json)
            .bind(6, row.ts_ms);
        auto done = s.run();
        // Reset before the result is looked at: the statement is cached and will be used again,
        // and SQLite refuses new bindings on one that has been stepped and not reset. This way it
        // is also reset when the insert failed.
        s.reset();
        if (!done) return fail(insert_error(std::move(done.error())));
    }
    return tx->commit();
}

Result<void> TelemetryStore::insert_batch(std::span<const TelemetryRow> rows) const {
    return insert_batch(*shared_->db, rows);
}

Result<std::vector<nlohmann::json>> TelemetryStore::latest_records(std::uint64_t limit) const {
    auto lock = shared_->db->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto stmt = lock->prepare("SELECT ts_ms, id, data_json FROM telemetry ORDER BY ts_ms DESC, id DESC LIMIT ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    // A limit past the signed range reads as "no limit" to SQLite.
    stmt->bind(1, limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? std::int64_t{-1}
                      : static_cast<std::int64_t>(limit));
    // The text bound applies here even when the row limit has become "no limit". As the read goes
    // from new to old, the oldest records are the ones cut off.
    return TelemetryRow::decode(*stmt, shared_->key.get());
}

namespace {
// A limit past the signed range reads as "no limit" to SQLite.
std::int64_t sql_limit(std::uint64_t limit) {
    return limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::int64_t{-1}
               : static_cast<std::int64_t>(limit);
}
}  // namespace

Result<std::vector<nlohmann::json>> TelemetryStore::device_latest(std::string_view device_id,
                                                                  std::uint64_t limit) const {
    auto lock = shared_->db->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto stmt = lock->prepare(
        "SELECT ts_ms, id, data_json FROM telemetry WHERE device_id = ?1 ORDER BY ts_ms DESC, id DESC LIMIT ?2");
    if (!stmt) return fail(std::move(stmt.error()));
    // Negative LIMIT values mean no bound in SQLite, which is why `sql_limit` turns an oversized
    // count into -1.
    stmt->bind(1, device_id).bind(2, sql_limit(limit));
    return TelemetryRow::decode(*stmt, shared_->key.get());
}

// Both ends are inclusive, and `from` above `to` simply matches nothing. Rows come oldest first,
// so when the text bound cuts the answer short it is the newest records of the range that are
// missing.
Result<std::vector<nlohmann::json>> TelemetryStore::device_range(std::string_view device_id, std::int64_t from,
                                                                 std::int64_t to, std::uint64_t limit) const {
    auto lock = shared_->db->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto stmt = lock->prepare(
        "SELECT ts_ms, id, data_json FROM telemetry WHERE device_id = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3 "
        "ORDER BY ts_ms ASC, id ASC LIMIT ?4");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, device_id).bind(2, from).bind(3, to).bind(4, sql_limit(limit));
    return TelemetryRow::decode(*stmt, shared_->key.get());
}

// One page of a resumable read. To continue, pass the `ts_ms` and `id` of the last row returned as
// the next cursor. A page shorter than `limit` does not prove the end, since the text bound may
// have stopped it; with a positive limit, an empty page does, as the first row is read whatever
// its size.
Result<std::vector<StoredTelemetry>> TelemetryStore::range_after(db::Connection& connection,
                                                                 const secrets::MasterKey* key, std::int64_t from,
                                                                 std::int64_t to, TelemetryCursor cursor,
                                                                 const std::optional<std::string>& device_id,
                                                                 std::int64_t limit) {
    auto lock = connection.lock();
    if (!lock) return fail(std::move(lock.error()));
    auto use = lock->cached(device_id ? kRangeDevice : kRangeAll);
    if (!use) return fail(std::move(use.error()));
    db::Statement& s = **use;
    // Explicit positions: GCC warns on p++ repeated in one chained call.
    int p = 1;
    if (device_id) s.bind_view(p++, *device_id);
    // With a device, `p` is now 2 and these go to ?2 to ?6; without one it is still 1 and they go
    // to ?1 to ?5. That matches the two statements above.
    s.bind(p, from).bind(p + 1, to).bind(p + 2, cursor.ts_ms).bind(p + 3, cursor.id).bind(p + 4, limit);
    std::vector<StoredTelemetry> rows;
    auto reader = open_telemetry_data_json(s, key);
    std::size_t text_bytes = 0;
    while (text_bytes < kMaxAnswerTextBytes) {
        auto row = reader.next();
        if (!row) break;
        // Rows collected so far are dropped: the caller gets either a page or the error, not both.
        if (!*row) return fail(std::move(row->error()));
        text_bytes += (*row)->data_json.size();
        rows.push_back(std::move(**row));
    }
    return rows;
}

Result<std::vector<StoredTelemetry>> TelemetryStore::range_after(std::int64_t from, std::int64_t to,
                                                                 TelemetryCursor cursor,
                                                                 const std::optional<std::string>& device_id,
                                                                 std::int64_t limit) const {
    return range_after(*shared_->db, shared_->key.get(), from, to, cursor, device_id, limit);
}

Result<std::vector<std::string>> TelemetryStore::device_ids() const {
    auto lock = shared_->db->lock();
    if (!lock) return fail(std::move(lock.error()));
    // Device ids are read as stored, so no key is needed here. The order is SQLite's default text
    // order, by bytes, which puts "B" before "a".
    auto stmt = lock->prepare("SELECT DISTINCT device_id FROM telemetry ORDER BY device_id");
    if (!stmt) return fail(std::move(stmt.error()));
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return ids;
        ids.push_back(stmt->text(0));
    }
}

Result<void> TelemetryStore::write(const core::CanonicalMachineData& record) const {
    // The row is built, with the key, on the calling thread before it reaches the queue. A record
    // that cannot be turned into a row returns its error here and is not counted as shed.
    auto row = telemetry_row_from_record(record, shared_->key.get());
    if (!row) return fail(std::move(row.error()));
    if (!shared_->queue) return insert_batch(std::span<const TelemetryRow>(&*row, 1));
    // Success here means the row was queued, not that it is in the database yet. Any other answer
    // from the queue drops the row and counts it below.
    if (shared_->queue->try_push(std::move(*row)) == HistoryQueue::Push::ok) return {};
    // `fetch_add` returns the old value, so adding 1 gives each refused row its own number even
    // when several threads are refused at once. Relaxed order is enough because no other data
    // depends on the counter.
    const std::uint64_t n = shared_->shed.fetch_add(1, std::memory_order_relaxed) + 1;
    // Warns for the first refused row and then at 1000, 2000 and so on, so a long backlog does not
    // flood the log.
    if (n == 1 || n % 1000 == 0) {
        core::module_logger("kelm_loom::storage")
            ->warn("Local history writer is backed up; {} record(s) shed so far", n);
    }
    return fail("storage write queue full");
}

void TelemetryStore::flush(std::chrono::milliseconds wait) const {
    if (!shared_->queue) return;
    // Shared with the queue because this call may time out and return first; the writer can then
    // still answer a promise that exists.
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    // The request travels through the same queue as the rows, so it is reached after those queued
    // earlier. If it cannot be queued there is nothing to wait for.
    if (!shared_->queue->push_wait(std::move(reply))) return;
    // The outcome is not reported: after a timeout the caller returns just as it does after an
    // answer.
    answered.wait_for(wait);
}

bool TelemetryStore::has_writer() const {
    return shared_->queue != nullptr;
}

std::uint64_t TelemetryStore::shed_count() const {
    return shared_->shed.load(std::memory_order_relaxed);
}

db::Connection& TelemetryStore::connection() const {
    // The reference is valid only while some copy of the handle keeps the shared state alive.
    return *shared_->db;
}

const secrets::MasterKeyRef& TelemetryStore::key() const {
    return shared_->key;
}

}  // namespace kelm::telemetry
