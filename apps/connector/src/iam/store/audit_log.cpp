/*
 * Writes, lists and purges the rows of the audit table. An event is masked, offered to the SIEM
 * sink and then inserted; a listing turns its filter into numbered SQL clauses and reads page by
 * page, newest id first. Writing, listing and purging share one connection and take its lock for
 * each piece of work. A purge first raises a boundary stored in the database, because the delete
 * trigger compares each row with it.
 */
#include "iam/store/audit_log.hpp"

#include "core/module_logger.hpp"
#include "iam/store/optional_json.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/text_forms.hpp"
#include "privacy/masking.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::iam {

// The delete trigger refuses rows at or above purge_before, which matches the strict "ts < cutoff"
// of the purge: a row exactly at the boundary stays. Until a first purge the boundary counts as 0,
// so no row with a real time can be deleted. AUTOINCREMENT keeps ids from being reused, so a
// higher id is a later row, which the listing's order and paging rely on.
const std::string_view kAuditSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    actor TEXT NOT NULL,
    actor_kind TEXT NOT NULL,
    role TEXT,
    action TEXT NOT NULL,
    target TEXT,
    result TEXT NOT NULL,
    status INTEGER,
    request_id TEXT,
    method TEXT,
    path TEXT,
    ip TEXT,
    detail TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit(ts);
CREATE INDEX IF NOT EXISTS idx_audit_actor ON audit(actor, id);
CREATE INDEX IF NOT EXISTS idx_audit_action ON audit(action, id);
CREATE TABLE IF NOT EXISTS audit_meta (k TEXT PRIMARY KEY, v INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS audit_no_update BEFORE UPDATE ON audit
BEGIN SELECT RAISE(ABORT, 'audit log is append-only'); END;
CREATE TRIGGER IF NOT EXISTS audit_no_delete BEFORE DELETE ON audit
WHEN OLD.ts >= COALESCE((SELECT v FROM audit_meta WHERE k = 'purge_before'), 0)
BEGIN SELECT RAISE(ABORT, 'audit log rows are kept until the retention window ends'); END;
PRAGMA journal_mode=WAL;
)sql";

namespace {

// The column numbers follow the SELECT list in build_audit_query; a column added or moved there
// has to be changed here too.
nlohmann::json row_json(const db::Statement& s) {
    auto text = [&](int c) { return opt_json(s.opt_text(c)); };
    auto num = [&](int c) { return s.is_null(c) ? nlohmann::json() : nlohmann::json(s.int64(c)); };
    // Stays null when the column is NULL or its text does not parse, so a bad detail does not cost
    // the rest of the row.
    nlohmann::json detail;
    if (auto raw = s.opt_text(13)) {
        auto parsed = core::parse_json_text(*raw);
        if (parsed) detail = std::move(*parsed);
    }
    return nlohmann::json{
        {"id", s.int64(0)}, {"ts", s.int64(1)},           {"actor", text(2)},   {"actor_kind", text(3)},
        {"role", text(4)},  {"action", text(5)},          {"target", text(6)},  {"result", text(7)},
        {"status", num(8)}, {"request_id", text(9)},      {"method", text(10)}, {"path", text(11)},
        {"ip", text(12)},   {"detail", std::move(detail)}};
}

}  // namespace

// The value goes in first, so the new size is its parameter number, counted from 1. Every "?" in
// one clause gets that number: as the second filter, the action clause becomes "action = ?2 OR
// action LIKE ?2 || '.%'" and binds one value.
void push_clause(std::string& sql, std::vector<AuditBind>& values, std::string_view clause, AuditBind value) {
    values.push_back(std::move(value));
    const std::string number = "?" + std::to_string(values.size());
    for (char c : clause) {
        if (c == '?')
            sql += number;
        else
            sql += c;
    }
}

std::pair<std::string, std::vector<AuditBind>> build_audit_query(const AuditFilter& f) {
    // The always-true 1=1 lets each filter start with AND, whichever of them are set.
    std::string sql =
        "SELECT id, ts, actor, actor_kind, role, action, target, result, status, request_id, method, path, ip, "
        "detail\n    FROM audit WHERE 1=1";
    std::vector<AuditBind> values;
    if (f.actor) push_clause(sql, values, " AND actor = ?", *f.actor);
    // The dot belongs to the pattern, so "user" finds "user" and "user.create" but not "users".
    if (f.action) push_clause(sql, values, " AND (action = ? OR action LIKE ? || '.%')", *f.action);
    if (f.target) push_clause(sql, values, " AND target LIKE ? ESCAPE '\\'", core::like_pattern(*f.target));
    if (f.result) push_clause(sql, values, " AND result = ?", *f.result);
    if (f.since) push_clause(sql, values, " AND ts >= ?", *f.since);
    if (f.until) push_clause(sql, values, " AND ts <= ?", *f.until);
    if (f.before) push_clause(sql, values, " AND id < ?", *f.before);
    // A limit of 0 becomes 1 and one above the maximum is cut to it. The result is a plain number,
    // so it goes into the text and does not shift the numbering of the values.
    const std::uint64_t limit = std::clamp<std::uint64_t>(f.limit, 1, kAuditQueryMaxLimit);
    sql += " ORDER BY id DESC LIMIT " + std::to_string(limit);
    return {std::move(sql), std::move(values)};
}

std::optional<nlohmann::json> mask_audit_detail(nlohmann::json detail) {
    secrets::redact_secret_values_in_json(detail);
    privacy::redact_value(detail);
    // Tested after the masking, so it judges the value that would be stored.
    if (!detail.is_object()) return std::nullopt;
    return detail;
}

AuditSiemOffer audit_siem_offer(const AuditEvent& e) {
    AuditSiemOffer offer;
    offer.severity = e.result == "denied" ? 4 : e.result == "ok" ? 6 : 3;
    // Gives, for example, "ana user.update u1: ok", or "ana user.update: ok" when the target is
    // absent or empty.
    offer.message = e.actor + " " + e.action;
    if (e.target && !e.target->empty()) offer.message += " " + *e.target;
    offer.message += ": " + e.result;
    // Absent fields are sent as nulls, so these keys are present in every offer; the detail key is
    // added only when there is a detail.
    offer.data = nlohmann::json{{"actor", e.actor},
                                {"actor_kind", e.actor_kind},
                                {"role", opt_json(e.role)},
                                {"action", e.action},
                                {"target", opt_json(e.target)},
                                {"result", e.result},
                                {"status", e.status ? nlohmann::json(*e.status) : nlohmann::json()},
                                {"request_id", opt_json(e.request_id)},
                                {"method", opt_json(e.method)},
                                {"path", opt_json(e.path)},
                                {"ip", opt_json(e.ip)}};
    if (e.detail) offer.data["detail"] = *e.detail;
    return offer;
}

void AuditLog::record(AuditEvent event) {
    try {
        // Comes before both the sink and the insert, so neither sees the unmasked detail. A detail
        // that does not come back as an object is dropped and the event goes on without it.
        if (event.detail) event.detail = mask_audit_detail(std::move(*event.detail));
        // Offered before the insert, so an event whose row cannot be written has still gone to the
        // sink.
        if (siem_) siem_(audit_siem_offer(event));
        if (auto done = insert(event); !done)
            core::module_logger("kelm_loom::iam")->error("audit log write failed: {}", done.error().message);
    } catch (const std::exception& e) {
        core::module_logger("kelm_loom::iam")->error("audit log write failed: {}", e.what());
    }
}

Result<void> AuditLog::insert(const AuditEvent& e) {
    std::optional<std::string> detail;
    // An empty object is stored as NULL. The text is made before the lock is taken; dump throws on
    // invalid UTF-8, which record catches and logs.
    if (e.detail && e.detail->is_object() && !e.detail->empty()) detail = e.detail->dump();
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto s = lock->prepare(
        "INSERT INTO audit (ts, actor, actor_kind, role, action, target, result, status, "
        "request_id, method, path, ip, detail) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!s) return fail(std::move(s.error()));
    // The event carries no time of its own: ts is the moment of the insert.
    s->bind(1, core::Instant::now().unix_millis())
        .bind(2, e.actor)
        .bind(3, e.actor_kind)
        .bind(4, e.role)
        .bind(5, e.action)
        .bind(6, e.target)
        .bind(7, e.result)
        .bind(8, e.status ? std::optional<std::int64_t>(*e.status) : std::nullopt)
        .bind(9, e.request_id)
        .bind(10, e.method)
        .bind(11, e.path)
        .bind(12, e.ip)
        .bind(13, detail);
    return s->run();
}

Result<std::vector<nlohmann::json>> AuditLog::query(const AuditFilter& filter) {
    // A page per hold of the connection, each after the last id read: every
    // audited request and credential check writes through that connection,
    // and an export of 100,000 rows must not hold them all up.
    constexpr std::uint64_t kRowsPerHold = 1000;
    // The same clamp as in build_audit_query, here for the total; each page then gets its own
    // smaller limit.
    const std::uint64_t limit = std::clamp<std::uint64_t>(filter.limit, 1, kAuditQueryMaxLimit);
    AuditFilter page = filter;
    std::vector<nlohmann::json> rows;
    while (rows.size() < limit) {
        // A limit of 2500 is read as pages of 1000, 1000 and 500.
        page.limit = std::min(kRowsPerHold, limit - rows.size());
        auto [sql, values] = build_audit_query(page);
        // Declared inside the loop, so it is released after each page and waiting writers get
        // their turn. The statement is declared later and is therefore destroyed first, while the
        // lock is still held.
        auto lock = db_->lock();
        if (!lock) return fail(std::move(lock.error()));
        auto s = lock->prepare(sql);
        if (!s) return fail(std::move(s.error()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            if (const auto* text = std::get_if<std::string>(&values[i]))
                s->bind(n, std::string_view(*text));
            else
                s->bind(n, std::get<std::int64_t>(values[i]));
        }
        std::uint64_t read = 0;
        for (;;) {
            auto row = s->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            // Ids fall within a page, so the last row leaves the lowest one here and the next page
            // starts below it. Rows inserted between two pages have higher ids and neither shift
            // nor repeat what is read. The first page still uses the caller's own bound.
            page.before = s->int64(0);
            rows.push_back(row_json(*s));
            ++read;
        }
        // A short page means the matching rows have run out. If they end exactly at a full page
        // below the limit, one more query finds nothing and ends the loop.
        if (read < page.limit) break;
    }
    return rows;
}

Result<std::int64_t> AuditLog::purge(std::uint32_t retention_days, std::int64_t now) {
    // The days are widened before the multiplication: in 32 bits, 50 days of 86,400,000 ms would
    // already overflow.
    const std::int64_t cutoff = now - static_cast<std::int64_t>(retention_days) * 86'400'000;
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    // Has to run before the DELETE, or the trigger would abort it. MAX keeps the boundary from
    // moving back: with 500 stored and a cutoff of 400 it stays 500, and the rows below 400 can
    // still be deleted.
    auto meta = lock->prepare(
        "INSERT INTO audit_meta (k, v) VALUES ('purge_before', ?1) "
        "ON CONFLICT(k) DO UPDATE SET v = MAX(v, excluded.v)");
    if (!meta) return fail(std::move(meta.error()));
    meta->bind(1, cutoff);
    if (auto r = meta->run(); !r) return fail(std::move(r.error()));
    auto del = lock->prepare("DELETE FROM audit WHERE ts < ?1");
    if (!del) return fail(std::move(del.error()));
    del->bind(1, cutoff);
    if (auto r = del->run(); !r) return fail(std::move(r.error()));
    // Read while the lock is still held, so another user of the connection cannot replace the
    // DELETE's count with its own.
    return lock->changes();
}

}  // namespace kelm::iam
