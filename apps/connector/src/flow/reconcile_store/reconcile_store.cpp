#include "flow/reconcile_store/reconcile_store.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/instant.hpp"

namespace kelm::pipeline::reconcile_store {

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

Result<ReconcileStore::Held> ReconcileStore::lock() {
    auto held = connection_->lock();
    if (!held) return fail(std::move(held.error()));
    return Held(std::move(*held), last_retention_ms_);
}

ReconcileStore::Held ReconcileStore::lock_ignoring_poison() {
    return Held(connection_->lock_ignoring_poison(), last_retention_ms_);
}

Result<std::shared_ptr<ReconcileStore>> ReconcileStore::open(const std::filesystem::path& data_dir) {
    const std::string path = (data_dir / "reconcile.db").string();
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
    static core::StoreSlot<ReconcileStore> slot(&ReconcileStore::in_memory);
    return slot;
}

}  // namespace kelm::pipeline::reconcile_store

namespace kelm::pipeline::reconcile_store {

namespace {

constexpr std::string_view kUpsertEntry =
    "INSERT INTO ledger_entries (ledger, side, key, day, amount_micro, ref, seen, first_ms, last_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7) ON CONFLICT (ledger, side, key) DO UPDATE SET "
    "day = excluded.day, amount_micro = excluded.amount_micro, ref = excluded.ref, seen = seen + 1, "
    "last_ms = excluded.last_ms";
constexpr std::string_view kPruneEntries = "DELETE FROM ledger_entries WHERE ledger = ?1 AND day < ?2";
constexpr std::string_view kPruneReports = "DELETE FROM reconcile_reports WHERE created_at < ?1";
constexpr std::string_view kReadSide =
    "SELECT key, amount_micro FROM ledger_entries WHERE ledger = ?1 AND side = ?2 AND day = ?3";
constexpr std::string_view kInsertReport =
    "INSERT INTO reconcile_reports (name, day, created_at, ok, tolerance_micro, left_label, right_label, "
    "left_count, right_count, left_total, right_total, matched, missing_left, missing_right, amount_mismatch, "
    "truncated, exceptions_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr std::string_view kQueryReports =
    "SELECT id, name, day, created_at, ok, left_label, right_label, left_count, right_count, left_total, "
    "right_total, matched, missing_left, missing_right, amount_mismatch FROM reconcile_reports WHERE "
    "(?1 IS NULL OR name = ?1) AND (?2 IS NULL OR day = ?2) AND (?3 IS NULL OR ok = ?3) ORDER BY id DESC "
    "LIMIT ?4 OFFSET ?5";
constexpr std::string_view kCountReports =
    "SELECT COUNT(*) FROM reconcile_reports WHERE (?1 IS NULL OR name = ?1) AND (?2 IS NULL OR day = ?2) AND "
    "(?3 IS NULL OR ok = ?3)";
constexpr std::string_view kLedgerTally =
    "SELECT ledger, side, day, COUNT(*), COALESCE(SUM(amount_micro), 0) FROM ledger_entries WHERE "
    "(?1 IS NULL OR ledger = ?1) AND (?2 IS NULL OR day = ?2) GROUP BY ledger, side, day "
    "ORDER BY day DESC, ledger, side LIMIT ?3";

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t as_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// The UTC date `days` before `now_ms`.
std::string cutoff_day(std::int64_t now_ms, std::uint32_t days) {
    const std::int64_t ms = now_ms - static_cast<std::int64_t>(days) * kDayMs;
    const std::int64_t day = ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
    const auto civil = core::civil_from_days(day);
    return fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
}

// A column of the expected type, else the column type error of the read.
Result<void> expect(const db::Statement& s, int column, db::ColumnType type, std::string_view name) {
    const auto actual = s.type(column);
    if (actual != type) return fail(db::column_type_error(actual, column, name));
    return {};
}

void bind_filter(db::Statement& s, const ReportFilter& f) {
    s.bind(1, f.name).bind(2, f.day);
    if (f.ok) {
        s.bind(3, std::int64_t{*f.ok ? 1 : 0});
    } else {
        s.bind_null(3);
    }
}

}  // namespace

Result<void> ReconcileStore::record_ledger_entry(const LedgerPosting& posting) {
    return record_ledger_entry(posting, core::Instant::now().unix_millis());
}

Result<void> ReconcileStore::record_ledger_entry(const LedgerPosting& p, std::int64_t now_ms) {
    auto held = lock();
    if (!held) return fail(std::move(held.error()));
    const auto& db = held->db();
    {
        auto upsert = db.prepare(kUpsertEntry);
        if (!upsert) return fail(std::move(upsert.error()));
        upsert->bind(1, p.ledger).bind(2, p.side).bind(3, p.key).bind(4, p.day);
        upsert->bind(5, p.amount_micro).bind(6, p.reference).bind(7, now_ms);
        if (auto ran = upsert->run(); !ran) return fail(std::move(ran.error()));
    }
    auto& last = held->last_retention_ms();
    if (now_ms - last < kRetentionSpacingMs) return {};
    // Set first: a failing pass is not tried again before the spacing ends.
    last = now_ms;
    if (auto prune = db.prepare(kPruneEntries)) {
        prune->bind(1, p.ledger).bind(2, cutoff_day(now_ms, p.retention_days));
        (void)prune->run();
    }
    if (auto prune = db.prepare(kPruneReports)) {
        prune->bind(
            1, core::format_rfc3339_seconds(core::Instant::from_unix_millis(now_ms - kReportRetentionSecs * 1000)));
        (void)prune->run();
    }
    return {};
}

Result<std::vector<reconcile::SideRow>> ReconcileStore::read_ledger_side(std::string_view ledger, std::string_view side,
                                                                         std::string_view day) {
    auto held = lock();
    if (!held) return fail(std::move(held.error()));
    auto read = held->db().cached(kReadSide);
    if (!read) return fail(std::move(read.error()));
    (*read)->bind(1, ledger).bind(2, side).bind(3, day);
    std::vector<reconcile::SideRow> rows;
    for (;;) {
        auto row = (*read)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        rows.push_back(reconcile::SideRow{(*read)->text(0), (*read)->opt_int64(1)});
    }
    return rows;
}

Result<void> ReconcileStore::store_report(reconcile::ReconcileReport& r, std::int64_t tolerance_micro,
                                          std::int64_t now_ms) {
    auto held = lock();
    if (!held) return fail(std::move(held.error()));
    const std::string created_at = core::format_rfc3339_seconds(core::Instant::from_unix_millis(now_ms));
    auto insert = held->db().prepare(kInsertReport);
    if (!insert) return fail(std::move(insert.error()));
    insert->bind(1, r.name).bind(2, r.day).bind(3, created_at).bind(4, std::int64_t{r.ok ? 1 : 0});
    insert->bind(5, tolerance_micro).bind(6, r.left.label).bind(7, r.right.label);
    insert->bind(8, as_i64(r.left.count)).bind(9, as_i64(r.right.count));
    insert->bind(10, reconcile::units_to_micro(r.left.total)).bind(11, reconcile::units_to_micro(r.right.total));
    insert->bind(12, as_i64(r.matched)).bind(13, as_i64(r.missing_left)).bind(14, as_i64(r.missing_right));
    insert->bind(15, as_i64(r.amount_mismatch)).bind(16, std::int64_t{r.truncated ? 1 : 0});
    insert->bind(17, reconcile::exceptions_json(r.exceptions));
    if (auto ran = insert->run(); !ran) return fail(std::move(ran.error()));
    r.id = held->db().last_insert_rowid();
    r.created_at = created_at;
    return {};
}

Result<std::vector<ReconcileReportSummary>> ReconcileStore::query_reports(const ReportFilter& filter,
                                                                          std::uint64_t limit, std::int64_t offset) {
    auto held = lock_ignoring_poison();
    auto query = held.db().prepare(kQueryReports);
    if (!query) return fail(std::move(query.error()));
    bind_filter(*query, filter);
    query->bind(4, static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 500))).bind(5, offset);
    std::vector<ReconcileReportSummary> page;
    for (;;) {
        auto row = query->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        using T = db::ColumnType;
        static constexpr std::pair<int, T> kTypes[] = {
            {12, T::integer}, {13, T::integer}, {14, T::integer}, {0, T::integer},  {1, T::text},
            {2, T::text},     {3, T::text},     {4, T::integer},  {5, T::text},     {7, T::integer},
            {9, T::integer},  {6, T::text},     {8, T::integer},  {10, T::integer}, {11, T::integer}};
        static constexpr std::string_view kNames[] = {
            "id",          "name",        "day",          "created_at",    "ok",
            "left_label",  "right_label", "left_count",   "right_count",   "left_total",
            "right_total", "matched",     "missing_left", "missing_right", "amount_mismatch"};
        for (const auto& [column, type] : kTypes)
            if (auto ok = expect(*query, column, type, kNames[column]); !ok) return fail(std::move(ok.error()));
        ReconcileReportSummary s;
        s.missing_left = query->int64(12);
        s.missing_right = query->int64(13);
        s.amount_mismatch = query->int64(14);
        s.id = query->int64(0);
        s.name = query->text(1);
        s.day = query->text(2);
        s.created_at = query->text(3);
        s.ok = query->int64(4) != 0;
        s.left = reconcile::SideSummary{query->text(5), static_cast<std::uint64_t>(query->int64(7)),
                                        static_cast<double>(query->int64(9)) / 1e6};
        s.right = reconcile::SideSummary{query->text(6), static_cast<std::uint64_t>(query->int64(8)),
                                         static_cast<double>(query->int64(10)) / 1e6};
        s.matched = query->int64(11);
        s.exceptions = s.missing_left + s.missing_right + s.amount_mismatch;
        page.push_back(std::move(s));
    }
    return page;
}

Result<std::int64_t> ReconcileStore::count_reports(const ReportFilter& filter) {
    auto held = lock_ignoring_poison();
    auto count = held.db().prepare(kCountReports);
    if (!count) return fail(std::move(count.error()));
    bind_filter(*count, filter);
    if (auto row = count->step_row(); !row) return fail(std::move(row.error()));
    return count->int64(0);
}

Result<std::vector<LedgerTallyRow>> ReconcileStore::ledger_tally(const std::optional<std::string>& ledger,
                                                                 const std::optional<std::string>& day,
                                                                 std::uint64_t limit) {
    auto held = lock_ignoring_poison();
    auto tally = held.db().prepare(kLedgerTally);
    if (!tally) return fail(std::move(tally.error()));
    tally->bind(1, ledger).bind(2, day).bind(3, static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 1000)));
    std::vector<LedgerTallyRow> rows;
    for (;;) {
        auto row = tally->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        rows.push_back(LedgerTallyRow{tally->text(0), tally->text(1), tally->text(2), tally->int64(3),
                                      static_cast<double>(tally->int64(4)) / 1e6});
    }
    return rows;
}

}  // namespace kelm::pipeline::reconcile_store
