// Opening and migrating data.db, batch inserts, the newest-records and
// time-range reads, the device list, and the write and flush paths that
// feed the history writer.
#include "telemetry/telemetry_store.hpp"

#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/machine_record.hpp"
#include "db/connection.hpp"
#include "secrets/sealed.hpp"
#include "telemetry/history_writer.hpp"
#include "telemetry/telemetry_db.hpp"
#include "telemetry/telemetry_log.hpp"

namespace kelm::telemetry {

struct TelemetryStore::Shared {
    std::shared_ptr<TelemetryDb> db;
    secrets::MasterKeyRef key;
    std::atomic<std::uint64_t> shed{0};
    // Absent without a writer.
    std::shared_ptr<HistoryQueue> queue;
    std::thread writer;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    // The last handle gone: the writer writes what is queued, then ends.
    ~Shared() {
        if (queue) queue->close();
        if (writer.joinable()) writer.join();
    }
};

namespace {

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

constexpr const char* kAddTsMs =
    "BEGIN;"
    "ALTER TABLE telemetry ADD COLUMN ts_ms INTEGER NOT NULL DEFAULT 0;"
    "UPDATE telemetry SET ts_ms = CAST(ROUND((julianday(timestamp) - 2440587.5) * 86400000.0) AS INTEGER);"
    "COMMIT;";

constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_device_ts ON telemetry(device_id, ts_ms, id);"
    "CREATE INDEX IF NOT EXISTS idx_ts ON telemetry(ts_ms, id);"
    "DROP INDEX IF EXISTS idx_device_time;"
    "DROP INDEX IF EXISTS idx_timestamp;";

constexpr std::string_view kInsert =
    "INSERT INTO telemetry (device_id, source, timestamp, state, data_json, ts_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kRangeAll =
    "SELECT ts_ms, id, data_json FROM telemetry WHERE ts_ms >= ?1 AND ts_ms <= ?2 "
    "AND (ts_ms > ?3 OR (ts_ms = ?3 AND id > ?4)) ORDER BY ts_ms ASC, id ASC LIMIT ?5";

constexpr std::string_view kRangeDevice =
    "SELECT ts_ms, id, data_json FROM telemetry WHERE device_id = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3 "
    "AND (ts_ms > ?4 OR (ts_ms = ?4 AND id > ?5)) ORDER BY ts_ms ASC, id ASC LIMIT ?6";

Result<bool> has_ts_ms_column(sqlite3* db) {
    auto stmt = SqlStatement::prepare(db, "PRAGMA table_info(telemetry)");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
        int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) return fail(sqlite_error(db));
        auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1));
        if (name != nullptr && std::string_view(name) == "ts_ms") return true;
    }
}

// The sealing sweep speaks the shared SQLite layer, so it runs on a short-lived
// connection of its own once the schema is committed.
Result<void> seal_stored_rows(const std::string& path, const secrets::MasterKey* key) {
    auto sweep = db::Connection::open(path);
    if (!sweep) return fail(std::move(sweep.error()));
    auto lock = (*sweep)->lock();
    if (!lock) return fail(std::move(lock.error()));
    if (auto r = secrets::seal_existing_rows(key, *lock, "telemetry", "data_json"); !r)
        return fail(std::move(r.error()));
    return {};
}

Result<void> prepare_schema(sqlite3* db, const std::string& path, const secrets::MasterKey* key) {
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return fail(sqlite_error(db));
    if (auto r = sql_exec(db, kCreateSchema); !r) return r;
    auto has = has_ts_ms_column(db);
    if (!has) return fail(std::move(has.error()));
    if (!*has) {
        if (auto r = sql_exec(db, kAddTsMs); !r) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return r;
        }
    }
    if (auto r = sql_exec(db, kIndexes); !r) return r;
    return seal_stored_rows(path, key);
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

std::optional<Result<StoredTelemetry>> TelemetryRowReader::next() {
    if (done_) return std::nullopt;
    auto* s = stmt_;
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
        done_ = true;
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        done_ = true;
        return Result<StoredTelemetry>(fail(sqlite_error(sqlite3_db_handle(s))));
    }
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    std::string stored = text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 2))) : "";
    auto opened = secrets::open_sealed_text(key_, kTelemetryDataLabel, std::move(stored));
    if (!opened) {
        done_ = true;
        return Result<StoredTelemetry>(fail(opened.error().to_error()));
    }
    return Result<StoredTelemetry>(
        StoredTelemetry{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), std::move(*opened)});
}

TelemetryRowReader open_telemetry_data_json(sqlite3_stmt* statement, const secrets::MasterKey* key) {
    return TelemetryRowReader(statement, key);
}

Result<TelemetryStore> TelemetryStore::open(const std::string& path) {
    return open(path, secrets::master_key(), {});
}

Result<TelemetryStore> TelemetryStore::open(const std::string& path, secrets::MasterKeyRef key,
                                            TelemetryOpenOptions options) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e("Failed to open SQLite database");
        e.caused_by(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        sqlite3_close_v2(raw);
        return fail(std::move(e));
    }
    auto db = std::make_shared<TelemetryDb>(raw);
    if (auto r = prepare_schema(raw, path, key.get()); !r) return fail(std::move(r.error()));

    auto shared = std::make_shared<Shared>();
    shared->db = db;
    shared->key = std::move(key);
    if (options.start_writer) {
        shared->queue = std::make_shared<HistoryQueue>(options.queue_capacity);
        shared->writer = std::thread([db, queue = shared->queue] {
            HistoryWriter::run(*queue, [&db](std::span<const TelemetryRow> rows) { return insert_batch(*db, rows); });
        });
    }
    return TelemetryStore(std::move(shared));
}

Result<void> TelemetryStore::insert_batch(TelemetryDb& connection, std::span<const TelemetryRow> rows) {
    auto lock = connection.lock();
    if (!lock) return fail(std::move(lock.error()));
    sqlite3* db = (*lock)->db();
    if (auto r = sql_exec(db, "BEGIN DEFERRED"); !r) return r;
    auto failed = [&](Error e) -> Result<void> {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(std::move(e));
    };
    if (!connection.insert_) {
        auto stmt = SqlStatement::prepare(db, kInsert);
        if (!stmt) return failed(Error("Failed to insert telemetry").caused_by(stmt.error().message));
        connection.insert_ = std::move(*stmt);
    }
    for (const auto& row : rows) {
        StatementUse use(connection.insert_.get());
        auto* s = use.get();
        bind_text(s, 1, row.device_id);
        bind_text(s, 2, row.source);
        bind_text(s, 3, row.timestamp);
        bind_text(s, 4, row.state);
        bind_text(s, 5, row.data_json);
        sqlite3_bind_int64(s, 6, row.ts_ms);
        if (sqlite3_step(s) != SQLITE_DONE) {
            return failed(Error("Failed to insert telemetry").caused_by(sqlite3_errmsg(db)));
        }
    }
    if (auto r = sql_exec(db, "COMMIT"); !r) return failed(std::move(r.error()));
    return {};
}

Result<void> TelemetryStore::insert_batch(std::span<const TelemetryRow> rows) const {
    return insert_batch(*shared_->db, rows);
}

Result<std::vector<nlohmann::json>> TelemetryStore::latest_records(std::uint64_t limit) const {
    auto lock = shared_->db->lock();
    if (!lock) return fail(std::move(lock.error()));
    sqlite3* db = (*lock)->db();
    auto stmt = SqlStatement::prepare(db, "SELECT data_json FROM telemetry ORDER BY ts_ms DESC, id DESC LIMIT ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    // A limit past the signed range reads as "no limit" to SQLite.
    sqlite3_bind_int64(stmt->get(), 1,
                       limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? -1
                           : static_cast<std::int64_t>(limit));
    std::vector<nlohmann::json> out;
    for (;;) {
        int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail(sqlite_error(db));
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
        std::string stored =
            text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0))) : "";
        auto opened = secrets::open_sealed_text(shared_->key.get(), kTelemetryDataLabel, std::move(stored));
        if (!opened) return fail(opened.error().to_error());
        auto value = core::parse_json_text(*opened);
        if (value) out.push_back(std::move(*value));
    }
    return out;
}

Result<std::vector<StoredTelemetry>> TelemetryStore::range_after(TelemetryDb& connection, const secrets::MasterKey* key,
                                                                 std::int64_t from, std::int64_t to,
                                                                 TelemetryCursor cursor,
                                                                 const std::optional<std::string>& device_id,
                                                                 std::int64_t limit) {
    auto lock = connection.lock();
    if (!lock) return fail(std::move(lock.error()));
    sqlite3* db = (*lock)->db();
    SqlStatement& cached = device_id ? connection.range_device_ : connection.range_all_;
    if (!cached) {
        auto stmt = SqlStatement::prepare(db, device_id ? kRangeDevice : kRangeAll);
        if (!stmt) return fail(std::move(stmt.error()));
        cached = std::move(*stmt);
    }
    StatementUse use(cached.get());
    auto* s = use.get();
    int p = 1;
    if (device_id) bind_text(s, p++, *device_id);
    sqlite3_bind_int64(s, p++, from);
    sqlite3_bind_int64(s, p++, to);
    sqlite3_bind_int64(s, p++, cursor.ts_ms);
    sqlite3_bind_int64(s, p++, cursor.id);
    sqlite3_bind_int64(s, p++, limit);
    std::vector<StoredTelemetry> rows;
    auto reader = open_telemetry_data_json(s, key);
    while (auto row = reader.next()) {
        if (!*row) return fail(std::move(row->error()));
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
    sqlite3* db = (*lock)->db();
    auto stmt = SqlStatement::prepare(db, "SELECT DISTINCT device_id FROM telemetry ORDER BY device_id");
    if (!stmt) return fail(std::move(stmt.error()));
    std::vector<std::string> ids;
    for (;;) {
        int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail(sqlite_error(db));
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
        ids.emplace_back(text != nullptr ? text : "");
    }
    return ids;
}

Result<void> TelemetryStore::write(const core::CanonicalMachineData& record) const {
    auto row = telemetry_row_from_record(record, shared_->key.get());
    if (!row) return fail(std::move(row.error()));
    if (!shared_->queue) return insert_batch(std::span<const TelemetryRow>(&*row, 1));
    if (shared_->queue->try_push(std::move(*row)) == HistoryQueue::Push::ok) return {};
    const std::uint64_t n = shared_->shed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 1000 == 0) {
        telemetry_logger("kelm_loom::storage")->warn("Local history writer is backed up; {} record(s) shed so far", n);
    }
    return fail("storage write queue full");
}

void TelemetryStore::flush(std::chrono::milliseconds wait) const {
    if (!shared_->queue) return;
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    if (!shared_->queue->push_wait(std::move(reply))) return;
    answered.wait_for(wait);
}

std::uint64_t TelemetryStore::shed_count() const {
    return shared_->shed.load(std::memory_order_relaxed);
}

TelemetryDb& TelemetryStore::connection() const {
    return *shared_->db;
}

const secrets::MasterKeyRef& TelemetryStore::key() const {
    return shared_->key;
}

}  // namespace kelm::telemetry
