// The local telemetry store data.db: the machine records flows send to the
// storage sink, kept as local history for the history API, backfill and the
// retention task. One SQLite connection per process, shared by every copy of
// the handle; payloads are sealed at rest when a master key is loaded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "secrets/master_key.hpp"

namespace kelm::core {
struct CanonicalMachineData;
}

namespace kelm::db {
class Connection;
class Statement;
}  // namespace kelm::db

namespace kelm::telemetry {

class HistoryQueue;

// The label under which data_json values are sealed.
inline constexpr std::string_view kTelemetryDataLabel = "telemetry.data_json";

// The values of one insert, in parameter order.
struct TelemetryRow {
    std::string device_id;
    std::string source;
    std::string timestamp;
    std::string state;
    // Already sealed when the store holds a master key.
    std::string data_json;
    std::int64_t ts_ms = 0;
    bool operator==(const TelemetryRow&) const = default;

    // The stored values of a prepared query (parameters bound) whose rows
    // hold ts_ms, id and data_json, in query order: each payload opened and
    // read as JSON. A row that is not JSON is left out; a column of the wrong
    // type, a payload that does not open, or a query error, ends the read with
    // that error. The read stops after the row whose record text takes the
    // read past `kMaxAnswerTextBytes`.
    static Result<std::vector<nlohmann::json>> decode(db::Statement& query, const secrets::MasterKey* key);
};

// The most record text one answer of stored records reads, whatever its
// row limit: records of up to a request body's size, ten thousand of them,
// would be gigabytes in one reply.
inline constexpr std::size_t kMaxAnswerTextBytes = 32u << 20;

// One stored row read back in time order, its payload opened.
struct StoredTelemetry {
    std::int64_t ts_ms = 0;
    std::int64_t id = 0;
    std::string data_json;
    bool operator==(const StoredTelemetry&) const = default;
};

// Position of a resumable read: rows strictly after (ts_ms, id) come next.
struct TelemetryCursor {
    std::int64_t ts_ms = std::numeric_limits<std::int64_t>::min();
    std::int64_t id = std::numeric_limits<std::int64_t>::min();
    bool operator==(const TelemetryCursor&) const = default;
};

// Reads the rows of a range statement one at a time, opening each payload
// (integer ts_ms and id, UTF-8 text data_json, or the row is an error);
// after the first error it yields nothing more.
class TelemetryRowReader {
public:
    TelemetryRowReader(db::Statement& statement, const secrets::MasterKey* key) : stmt_(&statement), key_(key) {}
    // A row, none at the end, or the error (once).
    std::optional<Result<StoredTelemetry>> next();

private:
    db::Statement* stmt_;
    const secrets::MasterKey* key_;
    bool done_ = false;
};

// The row reader over a prepared range statement: columns ts_ms, id and
// data_json.
TelemetryRowReader open_telemetry_data_json(db::Statement& statement, const secrets::MasterKey* key);

struct TelemetryOpenOptions {
    // Start the history writer thread with a bounded write queue; without it
    // every write inserts its row directly.
    bool start_writer = false;
    std::size_t queue_capacity = 20000;
};

class TelemetryStore {
public:
    // Opens (creating when missing) and migrates the database, sweeps plain
    // payloads into sealed ones with a key, and refuses sealed payloads
    // without one. The one-argument form takes the process-wide key.
    static Result<TelemetryStore> open(const std::string& path);
    static Result<TelemetryStore> open(const std::string& path, secrets::MasterKeyRef key,
                                       TelemetryOpenOptions options = {});

    // Inserts the rows in one transaction: all of them or none.
    static Result<void> insert_batch(db::Connection& connection, std::span<const TelemetryRow> rows);
    Result<void> insert_batch(std::span<const TelemetryRow> rows) const;

    // The newest records, newest first (ties: higher id first). Rows that are
    // not JSON are left out; a payload that does not open fails the read.
    Result<std::vector<nlohmann::json>> latest_records(std::uint64_t limit) const;

    // Rows with from <= ts_ms <= to (and the device when given) strictly
    // after the cursor, in (ts_ms, id) order, at most `limit`, and none past
    // the row that brings their record text to `kMaxAnswerTextBytes`.
    static Result<std::vector<StoredTelemetry>> range_after(db::Connection& connection, const secrets::MasterKey* key,
                                                            std::int64_t from, std::int64_t to, TelemetryCursor cursor,
                                                            const std::optional<std::string>& device_id,
                                                            std::int64_t limit);
    Result<std::vector<StoredTelemetry>> range_after(std::int64_t from, std::int64_t to, TelemetryCursor cursor,
                                                     const std::optional<std::string>& device_id,
                                                     std::int64_t limit) const;

    // One device's newest records, newest first (ties: higher id first).
    Result<std::vector<nlohmann::json>> device_latest(std::string_view device_id, std::uint64_t limit) const;
    // One device's records with from <= ts_ms <= to, oldest first (ties:
    // lower id first).
    Result<std::vector<nlohmann::json>> device_range(std::string_view device_id, std::int64_t from, std::int64_t to,
                                                     std::uint64_t limit) const;

    // Distinct device ids, ascending.
    Result<std::vector<std::string>> device_ids() const;

    // Writes one record to the history: queued for the writer without
    // waiting ("storage write queue full" when it cannot be), or inserted at
    // once when the store has no writer.
    Result<void> write(const core::CanonicalMachineData& record) const;

    // Waits, at most `wait` after the request is queued, until the writer has
    // handed every row queued before it to the insert. Returns at once
    // without a writer.
    void flush(std::chrono::milliseconds wait = std::chrono::seconds(20)) const;

    // Whether writes go to the history writer's queue (and so never wait).
    bool has_writer() const;
    // Rows refused by write since the store was opened.
    std::uint64_t shed_count() const;
    // The store's one connection to data.db (db/connection.hpp).
    db::Connection& connection() const;
    const secrets::MasterKeyRef& key() const;

private:
    struct Shared;
    explicit TelemetryStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelm::telemetry
