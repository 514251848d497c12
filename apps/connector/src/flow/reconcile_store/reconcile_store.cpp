/*
 * Holds the database schema and the ways to reach a store: a file in the data directory, an
 * in-memory database or the process-wide slot. Both openings run the same schema on a new
 * connection before a store wraps it, so the ledger statements find their tables. Each lock of the
 * connection also hands out the retention times, which keeps the two together.
 */
#include "flow/reconcile_store/reconcile_store.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/instant.hpp"

namespace kelm::pipeline::reconcile_store {

// Runs at every opening. IF NOT EXISTS leaves a present table as it is, even when its columns
// differ, so a column added to this text does not reach an existing file. The primary key of
// ledger_entries is the conflict target of the posting upsert and must change together with it.
const std::string_view kReconcileSchema =
    "CREATE TABLE IF NOT EXISTS ledger_entries ("
    "ledger TEXT NOT NULL, "
    "side TEXT NOT NULL, "
    "key TEXT NOT NULL, "
    "day TEXT NOT NULL, "
    "amount_micro INTEGER, "
    "ref TEXT, "
    "seen INTEGER NOT NULL DEFAULT 1, "
    "first_ms INTEGER NOT NULL, "
    "last_ms INTEGER NOT NULL, "
    "PRIMARY KEY (ledger, side, key)"
    ") WITHOUT ROWID; "
    "CREATE INDEX IF NOT EXISTS ledger_day ON ledger_entries (ledger, day, side); "
    "CREATE TABLE IF NOT EXISTS reconcile_reports ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "day TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "ok INTEGER NOT NULL, "
    "tolerance_micro INTEGER NOT NULL, "
    "left_label TEXT NOT NULL, "
    "right_label TEXT NOT NULL, "
    "left_count INTEGER NOT NULL, "
    "right_count INTEGER NOT NULL, "
    "left_total INTEGER NOT NULL, "
    "right_total INTEGER NOT NULL, "
    "matched INTEGER NOT NULL, "
    "missing_left INTEGER NOT NULL, "
    "missing_right INTEGER NOT NULL, "
    "amount_mismatch INTEGER NOT NULL, "
    "truncated INTEGER NOT NULL, "
    "exceptions_json TEXT NOT NULL"
    "); "
    "CREATE INDEX IF NOT EXISTS reconcile_reports_name_day ON reconcile_reports (name, day); "
    "CREATE TABLE IF NOT EXISTS recon_cases ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "day TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "key TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'open', "
    "resolution TEXT, "
    "assignee TEXT, "
    "left_micro INTEGER, "
    "right_micro INTEGER, "
    "diff_micro INTEGER, "
    "amount_micro INTEGER NOT NULL DEFAULT 0, "
    "report_id INTEGER, "
    "last_report_id INTEGER, "
    "dead_letter_id INTEGER, "
    "trace_id INTEGER, "
    "sides_json TEXT NOT NULL DEFAULT '[]', "
    "reference TEXT, "
    "seen INTEGER NOT NULL DEFAULT 1, "
    "created_ms INTEGER NOT NULL, "
    "updated_ms INTEGER NOT NULL, "
    "resolved_ms INTEGER, "
    "resolved_by TEXT, "
    "UNIQUE (name, day, kind, key)"
    "); "
    "CREATE INDEX IF NOT EXISTS recon_cases_status ON recon_cases (status, created_ms); "
    "CREATE INDEX IF NOT EXISTS recon_cases_day ON recon_cases (day); "
    "CREATE TABLE IF NOT EXISTS recon_case_comments ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "case_id INTEGER NOT NULL, "
    "at_ms INTEGER NOT NULL, "
    "actor TEXT NOT NULL, "
    "body TEXT NOT NULL"
    "); "
    "CREATE INDEX IF NOT EXISTS recon_case_comments_case ON recon_case_comments (case_id); "
    "CREATE TABLE IF NOT EXISTS recon_case_events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "case_id INTEGER NOT NULL, "
    "at_ms INTEGER NOT NULL, "
    "actor TEXT NOT NULL, "
    "action TEXT NOT NULL, "
    "detail TEXT NOT NULL DEFAULT '{}'"
    "); "
    "CREATE INDEX IF NOT EXISTS recon_case_events_case ON recon_case_events (case_id); "
    "CREATE TABLE IF NOT EXISTS recon_meta ("
    "k TEXT PRIMARY KEY, "
    "v TEXT NOT NULL"
    ");";

// The result points at this store's retention times, so it must not outlive the store.
Result<ReconcileStore::Held> ReconcileStore::lock() {
    auto held = connection_->lock();
    if (!held) return fail(std::move(held.error()));
    return Held(std::move(*held), last_retention_ms_);
}

// The ledger statements lock this way, so an earlier holder's exception does not stop postings or
// listings.
ReconcileStore::Held ReconcileStore::lock_ignoring_poison() {
    return Held(connection_->lock_ignoring_poison(), last_retention_ms_);
}

Result<std::shared_ptr<ReconcileStore>> ReconcileStore::open(const std::filesystem::path& data_dir) {
    const std::string path = (data_dir / "reconcile.db").string();
    // The journal mode goes in front of the schema in the same text, so the tables are created
    // with WAL already requested.
    auto connection =
        db::Connection::open(path, std::string("PRAGMA journal_mode=WAL; ") + std::string(kReconcileSchema),
                             fmt::format("failed to open reconcile db {}", path));
    if (!connection) return fail(std::move(connection.error()));
    return std::make_shared<ReconcileStore>(std::move(*connection));
}

Result<std::shared_ptr<ReconcileStore>> ReconcileStore::in_memory() {
    auto connection = db::Connection::open(":memory:", kReconcileSchema);
    if (!connection) return fail(std::move(connection.error()));
    return std::make_shared<ReconcileStore>(std::move(*connection));
}

core::StoreSlot<ReconcileStore>& reconcile_store_slot() {
    // Built at the first call, and only once even when several threads arrive together. The
    // fallback is handed over as a function and is not called on this line.
    static core::StoreSlot<ReconcileStore> slot(&ReconcileStore::in_memory);
    return slot;
}

}  // namespace kelm::pipeline::reconcile_store
