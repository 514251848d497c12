/*
 * Brings the trace database file to its current schema and deletes rows past their retention.
 * Opening works under one lock: base tables, then the missing dead-letter columns, then the audit
 * table and the later indexes, then a sealing pass over the document columns. The order matters,
 * because each step uses tables or columns made before it, and the first failure ends the opening
 * with its error. Pruning compares timestamps as text, so cutoffs and stored rows must share one
 * form.
 */
#include "flow/store/trace_db.hpp"

#include <array>
#include <set>
#include <utility>

#include "db/connection.hpp"
#include "secrets/sealed.hpp"

namespace kelm::pipeline::store {

namespace {

// The first seven dead-letter columns are what the oldest files hold; the
// rest are added below, so a new file and an upgraded one end up alike.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS pipeline_traces ("
    "invocation_id INTEGER PRIMARY KEY, source TEXT NOT NULL, ts TEXT NOT NULL, entries_json TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_pipeline_traces_ts ON pipeline_traces(ts);"
    "CREATE TABLE IF NOT EXISTS pipeline_dead_letters ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, source TEXT NOT NULL, machine_id TEXT NOT NULL, "
    "frame_ts TEXT NOT NULL, error TEXT NOT NULL, value_json TEXT NOT NULL);"
    "PRAGMA journal_mode=WAL;";

struct AddedColumn {
    std::string_view name;
    std::string_view declaration;
};

// ADD COLUMN appends to the end of the table, so this order is the column order of every file.
// SQLite takes a NOT NULL column here only with a non-null default, which the existing rows then
// show: an old letter reads as 'open' with 0 attempts.
constexpr std::array<AddedColumn, 11> kAddedColumns = {{
    {"node_id", "TEXT NOT NULL DEFAULT ''"},
    {"pipeline", "TEXT NOT NULL DEFAULT ''"},
    {"origin_json", "TEXT"},
    {"edited_value_json", "TEXT"},
    {"edited_origin_json", "TEXT"},
    {"status", "TEXT NOT NULL DEFAULT 'open'"},
    {"attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"last_attempt_at", "TEXT"},
    {"last_result", "TEXT"},
    {"replay_of", "INTEGER"},
    {"resolved_at", "TEXT"},
}};

// Runs after the upgrade because the first index names status, which an older file does not have
// until then.
constexpr std::string_view kCreateAuditAndIndexes =
    "CREATE INDEX IF NOT EXISTS idx_dead_letters_status ON pipeline_dead_letters(status, id);"
    "CREATE TABLE IF NOT EXISTS pipeline_dead_letter_audit ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, actor TEXT NOT NULL, via TEXT NOT NULL, "
    "action TEXT NOT NULL, dead_letter_id INTEGER, detail_json TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_dead_letter_audit_dl ON pipeline_dead_letter_audit(dead_letter_id);";

struct SealedColumn {
    std::string_view table;
    std::string_view column;
};

// A document column left out of this list would keep its old rows in plain text after a key is
// set.
constexpr std::array<SealedColumn, 6> kSealedColumns = {{
    {"pipeline_traces", "entries_json"},
    {"pipeline_dead_letters", "value_json"},
    {"pipeline_dead_letters", "origin_json"},
    {"pipeline_dead_letters", "edited_value_json"},
    {"pipeline_dead_letters", "edited_origin_json"},
    {"pipeline_dead_letter_audit", "detail_json"},
}};

Result<std::set<std::string, std::less<>>> dead_letter_columns(const db::Lock& db) {
    auto info = db.prepare("PRAGMA table_info(pipeline_dead_letters)");
    if (!info) return fail(std::move(info.error()));
    std::set<std::string, std::less<>> names;
    for (;;) {
        auto row = info->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        names.insert(info->text(1));
    }
    return names;
}

// Stops at the first failure. Columns already added are found by the next opening, which goes on
// with the rest.
Result<void> upgrade_dead_letters(const db::Lock& db) {
    auto present = dead_letter_columns(db);
    if (!present) return fail(std::move(present.error()));
    for (const auto& added : kAddedColumns) {
        if (present->contains(added.name)) continue;
        std::string sql = "ALTER TABLE pipeline_dead_letters ADD COLUMN ";
        sql += added.name;
        sql += ' ';
        sql += added.declaration;
        if (auto r = db.exec(sql); !r) return r;
    }
    return {};
}

// The statement must take the cutoff as its one parameter. The row count is read under the same
// lock, straight after the delete it belongs to.
Result<std::int64_t> delete_before(const db::Lock& db, std::string_view sql, const std::string& cutoff) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto r = stmt->bind(1, cutoff).run(); !r) return fail(std::move(r.error()));
    return db.changes();
}

}  // namespace

// The numeric offset keeps text order right: '+' sorts before '.' and before digits, so "02+00:00"
// comes before "02.250+00:00". A "Z" would sort after both.
std::string table_timestamp(const core::Instant& t) {
    return core::format_rfc3339_offset(t);
}

Result<std::shared_ptr<db::Connection>> open_trace_db(const std::string& path, const secrets::MasterKey* key) {
    auto opened = db::Connection::open(path);
    if (!opened) return fail("Failed to open trace db " + opened.error().chain());
    auto connection = std::move(*opened);
    auto db = connection->lock_ignoring_poison();
    if (auto r = db.exec(kCreateTables); !r) return fail(std::move(r.error()));
    if (auto r = upgrade_dead_letters(db); !r) return fail(std::move(r.error()));
    if (auto r = db.exec(kCreateAuditAndIndexes); !r) return fail(std::move(r.error()));
    // Runs without a key too, since this call is what refuses a column that already holds sealed
    // values.
    for (const auto& sealed : kSealedColumns) {
        if (auto r = secrets::seal_existing_rows(key, db, sealed.table, sealed.column); !r)
            return fail(std::move(r.error()));
    }
    db.unlock();
    return connection;
}

Result<std::int64_t> prune_trace_db(const db::Lock& db, const core::Instant& now) {
    // With now at 2026-03-01T08:15:02 the cutoff is 2026-02-28T08:15:02, and a trace stamped
    // exactly then stays.
    const auto trace_cutoff = table_timestamp(core::Instant{now.seconds - kTraceMaxAge.count(), now.nanos});
    auto traces = delete_before(db, "DELETE FROM pipeline_traces WHERE ts < ?1", trace_cutoff);
    if (!traces) return traces;
    const auto letter_cutoff = table_timestamp(core::Instant{now.seconds - kResolvedLetterMaxAge.count(), now.nanos});
    auto letters =
        delete_before(db, "DELETE FROM pipeline_dead_letters WHERE status != 'open' AND COALESCE(resolved_at, ts) < ?1",
                      letter_cutoff);
    if (!letters) return letters;
    return *traces + *letters;
}

}  // namespace kelm::pipeline::store
