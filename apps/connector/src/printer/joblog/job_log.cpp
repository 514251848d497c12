/*
 * Opens the SQLite job log, brings its tables to the current layout, and writes, updates and
 * prunes its rows. JobLog::open creates the base tables, adds the later columns, seals plain
 * values and finds the highest invocation id before a JobLog exists. Each write then holds the
 * connection's lock until it has read the row id or change count it returns. insert masks the
 * fields and redacts the detail before sealing them. Times are compared as text, so stored ones
 * must have the form job_log_time gives.
 */
#include "printer/joblog/job_log.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/json_writer.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "privacy/masking.hpp"
#include "secrets/sealed.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::printer {

namespace {

// Passed to every open, hence IF NOT EXISTS throughout. A column added to a CREATE TABLE here
// would not reach files that already have the table; new printer_jobs columns belong in
// kAddedColumns. AUTOINCREMENT keeps ids of deleted rows from being used again, so a scan's job_id
// cannot come to mean a different job after pruning.
constexpr std::string_view kCreateSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS printer_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    printer_id TEXT NOT NULL,
    invocation_id INTEGER,
    source TEXT NOT NULL,
    message TEXT,
    fields_json TEXT NOT NULL,
    counter TEXT,
    status TEXT NOT NULL,
    detail TEXT NOT NULL,
    duration_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_printer_jobs_printer ON printer_jobs(printer_id, id);
CREATE INDEX IF NOT EXISTS idx_printer_jobs_invocation ON printer_jobs(invocation_id);
CREATE INDEX IF NOT EXISTS idx_printer_jobs_ts ON printer_jobs(ts);
CREATE TABLE IF NOT EXISTS printer_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    printer_id TEXT NOT NULL,
    line TEXT,
    state TEXT NOT NULL,
    reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_printer_events_printer ON printer_events(printer_id, id);
CREATE INDEX IF NOT EXISTS idx_printer_events_ts ON printer_events(ts);
CREATE TABLE IF NOT EXISTS scans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    scanner TEXT,
    printer_id TEXT,
    line TEXT,
    code TEXT NOT NULL,
    result TEXT NOT NULL,
    job_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_scans_ts ON scans(ts);
)sql";

// Added to older files in this order, so every file ends with one layout.
constexpr std::pair<std::string_view, std::string_view> kAddedColumns[] = {
    {"line", "TEXT"},
    {"order_ref", "TEXT"},
    {"batch", "TEXT"},
    {"lot", "TEXT"},
    {"product", "TEXT"},
    {"code", "TEXT"},
    {"confirmation", "TEXT NOT NULL DEFAULT 'none'"},
    {"verify_state", "TEXT NOT NULL DEFAULT 'none'"},
    {"verify_reason", "TEXT"},
    {"verify_method", "TEXT"},
    {"verify_deadline", "TEXT"},
    {"verify_at", "TEXT"},
    {"scanned_code", "TEXT"},
};

// Kept apart from kCreateSchema because these indexes name columns that only migrate adds; on a
// table without them the statements would fail.
constexpr std::string_view kSecondIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_printer_jobs_batch ON printer_jobs(batch);
CREATE INDEX IF NOT EXISTS idx_printer_jobs_lot ON printer_jobs(lot);
CREATE INDEX IF NOT EXISTS idx_printer_jobs_line ON printer_jobs(line, ts);
CREATE INDEX IF NOT EXISTS idx_printer_jobs_verify ON printer_jobs(verify_state);
)sql";

// The parameter numbers pair with the bind calls in insert, so a new column needs a change in both
// places. scanned_code is left out and stays NULL until set_verify_state writes it.
constexpr std::string_view kInsert =
    "INSERT INTO printer_jobs (ts, printer_id, invocation_id, source, message, fields_json, counter, status, "
    "detail, duration_ms, line, order_ref, batch, lot, product, code, confirmation, verify_state, verify_reason, "
    "verify_method, verify_deadline, verify_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)";

// step gives an error, true for a row or false at the end, so the error has to be ruled out before
// the flag is read.
Result<std::vector<std::string>> query_row_first_column(db::Statement& statement) {
    std::vector<std::string> out;
    for (;;) {
        auto row = statement.step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        out.push_back(statement.text(0));
    }
}

// Needed for new files too, since kCreateSchema makes printer_jobs without the added columns. It
// compares against the columns actually present, so a file where an earlier run stopped halfway
// gets just the rest.
Result<void> migrate(const db::Lock& lock) {
    auto names_stmt = lock.prepare("SELECT name FROM pragma_table_info('printer_jobs')");
    if (!names_stmt) return fail(std::move(names_stmt.error()));
    auto names = query_row_first_column(*names_stmt);
    if (!names) return fail(std::move(names.error()));
    for (const auto& [name, type] : kAddedColumns) {
        if (std::ranges::find(*names, name) != names->end()) continue;
        // SQLite adds a NOT NULL column to an existing table only with a non-null default, which
        // is why such entries in kAddedColumns carry DEFAULT 'none'.
        std::string sql = "ALTER TABLE printer_jobs ADD COLUMN ";
        sql.append(name).append(" ").append(type).append(";");
        if (auto r = lock.exec(sql); !r) return r;
    }
    if (auto r = lock.exec(kSecondIndexes); !r) return r;
    return {};
}

std::string fields_json_text(const JobLogEntry& entry) {
    // std::map keeps the names in byte order, as the stored object wants.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : entry.fields) {
        // The value is replaced before the JSON text is made, so a masked field's value is not in
        // the stored object, sealed or not. A mask name that matches no field has no effect.
        const bool masked = std::ranges::find(entry.mask, name) != entry.mask.end();
        object[name] = masked ? std::string(kMaskText) : value;
    }
    return core::to_json_text(object);
}

}  // namespace

// The fixed width and UTC form let prune find old rows with a plain text comparison.
std::string job_log_time(const core::Instant& t) {
    return core::format_rfc3339_millis(t);
}

Result<JobLogRef> JobLog::open(const std::string& path, secrets::MasterKeyRef key) {
    auto db = db::Connection::open(path, kCreateSchema, "Failed to open printer job log " + path);
    if (!db) return fail(std::move(db.error()));
    // The lowest possible value stands for "no invocation stored", so may_hold_invocation is false
    // for ordinary ids until a job with one is inserted.
    std::int64_t highest_invocation = std::numeric_limits<std::int64_t>::min();
    {
        // The block releases the lock before the connection is moved into the JobLog.
        auto lock = (*db)->lock();
        if (!lock) return fail(std::move(lock.error()));
        if (auto r = migrate(*lock); !r) return fail(std::move(r.error()));
        // Also called when there is no key, and an error fails the open. A further sealed column
        // has to be added both here and in insert.
        for (const char* column : {"fields_json", "counter", "detail"})
            if (auto r = secrets::seal_existing_rows(key.get(), *lock, "printer_jobs", column); !r)
                return fail(std::move(r.error()));
        // MAX over no rows, or over NULL ids alone, still yields one row holding NULL; value_or
        // then keeps the starting value.
        auto highest = lock->prepare("SELECT MAX(invocation_id) FROM printer_jobs");
        if (!highest) return fail(std::move(highest.error()));
        auto row = highest->step();
        if (!row) return fail(std::move(row.error()));
        if (*row) highest_invocation = highest->opt_int64(0).value_or(highest_invocation);
    }
    // The constructor is private, so std::make_shared could not call it.
    return JobLogRef(new JobLog(std::move(*db), std::move(key), highest_invocation));
}

Result<std::int64_t> JobLog::insert(JobLogEntry entry) {
    std::string fields = fields_json_text(entry);
    auto lock = db_->lock_ignoring_poison();
    // Taken under the lock, so time stamps follow the order of the row ids as long as the clock
    // does not step back.
    const std::string ts = job_log_time(core::Instant::now());
    // Has to come before sealing, as secret values could no longer be found in the sealed text.
    std::string detail = secrets::redact_secret_values(std::move(entry.detail));
    if (key_) {
        fields = secrets::seal_text(key_->data_key, key_->key_id, kFieldsLabel, fields);
        if (entry.counter)
            entry.counter = secrets::seal_text(key_->data_key, key_->key_id, kCounterLabel, *entry.counter);
        detail = secrets::seal_text(key_->data_key, key_->key_id, kDetailLabel, detail);
    } else {
        // A record's counter or a peer's text may start like a sealed value.
        if (entry.counter) entry.counter = secrets::plain_column_text(std::move(*entry.counter));
        detail = secrets::plain_column_text(std::move(detail));
    }
    // A larger unsigned duration would turn negative in the cast to SQLite's signed integer, so it
    // is held to this maximum.
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Raised before the row exists: a reader that skips on the old value
    // would not have found the row either.
    if (entry.invocation_id) {
        // The mark only rises: at 40, storing id 42 makes it 42, and a later 41 leaves it there.
        // The weak exchange may fail without cause and reloads seen, hence the loop. If the insert
        // then fails, the mark stays high, which costs a reader no more than a needless query.
        std::int64_t seen = highest_invocation_.load(std::memory_order_relaxed);
        while (*entry.invocation_id > seen &&
               !highest_invocation_.compare_exchange_weak(seen, *entry.invocation_id, std::memory_order_release))
            ;
    }
    // The statement is reused between calls, so all 22 parameters are bound each time.
    auto s = lock.cached(kInsert);
    if (!s) return fail(std::move(s.error()));
    (*s)->bind(1, ts)
        .bind(2, entry.printer_id)
        .bind(3, entry.invocation_id)
        .bind(4, entry.source)
        .bind(5, entry.message)
        .bind(6, fields)
        .bind(7, entry.counter)
        .bind(8, entry.status)
        .bind(9, detail)
        .bind(10, static_cast<std::int64_t>(std::min(entry.duration_ms, kMaxSigned)))
        .bind(11, entry.line)
        .bind(12, entry.order_ref)
        .bind(13, entry.batch)
        .bind(14, entry.lot)
        .bind(15, entry.product)
        .bind(16, entry.code)
        .bind(17, driver::confirm_level_word(entry.confirmation))
        .bind(18, entry.verify_state)
        .bind(19, entry.verify_reason)
        .bind(20, entry.verify_method)
        .bind(21, entry.verify_deadline)
        .bind(22, entry.verify_at);
    if (auto r = (*s)->run(); !r) return fail(std::move(r.error()));
    // Read while the lock is still held, so no other insert can come between and change the id.
    return lock.last_insert_rowid();
}

Result<std::uint64_t> JobLog::prune(std::uint32_t retention_days) {
    return prune(retention_days, core::Instant::now());
}

// Deletes by age first, then trims the remaining jobs to the row cap. Taking `now` as an argument
// makes the cutoff repeatable.
Result<std::uint64_t> JobLog::prune(std::uint32_t retention_days, const core::Instant& now) {
    core::Instant cutoff = now;
    // Widened before multiplying: 50000 days is 4,320,000,000 seconds, too many for 32 bits. With
    // 0 days the cutoff is `now` itself.
    cutoff.seconds -= static_cast<std::int64_t>(retention_days) * 86400;
    const std::string cutoff_text = job_log_time(cutoff);
    auto lock = db_->lock_ignoring_poison();
    std::uint64_t removed = 0;
    auto run = [&](std::string_view sql) -> Result<void> {
        auto s = lock.prepare(sql);
        if (!s) return fail(std::move(s.error()));
        return s->bind(1, cutoff_text).run();
    };
    if (auto r = run("DELETE FROM printer_jobs WHERE ts < ?1"); !r) return fail(std::move(r.error()));
    // changes() tells of the latest statement only, so it is read before the next delete. Removed
    // scans and events are not counted.
    removed += static_cast<std::uint64_t>(lock.changes());
    if (auto r = run("DELETE FROM scans WHERE ts < ?1"); !r) return fail(std::move(r.error()));
    // The subquery spares each printer's highest id, however old, so a printer that has not
    // changed state for long keeps its last known one.
    if (auto r = run("DELETE FROM printer_events WHERE ts < ?1\n"
                     "  AND id NOT IN (SELECT MAX(id) FROM printer_events GROUP BY printer_id)");
        !r)
        return fail(std::move(r.error()));

    // Skipping the newest kJobRowCap rows lands on the first one too many. With ids 1 to 200003
    // that is id 3, and ids 1 to 3 are deleted. With no more rows than the cap there is no such
    // row and nothing is deleted.
    auto edge = lock.prepare("SELECT id FROM printer_jobs ORDER BY id DESC LIMIT 1 OFFSET ?1");
    if (!edge) return fail(std::move(edge.error()));
    edge->bind(1, kJobRowCap);
    auto found = edge->step();
    if (!found) return fail(std::move(found.error()));
    if (*found) {
        // Copied out before the reset, which ends the read and with it the access to the row's
        // columns.
        const std::int64_t last = edge->int64(0);
        edge->reset();
        auto del = lock.prepare("DELETE FROM printer_jobs WHERE id <= ?1");
        if (!del) return fail(std::move(del.error()));
        if (auto r = del->bind(1, last).run(); !r) return fail(std::move(r.error()));
        removed += static_cast<std::uint64_t>(lock.changes());
    }
    return removed;
}

Result<bool> JobLog::set_verify_state(std::int64_t job_id, std::string_view state,
                                      const std::optional<std::string>& reason,
                                      const std::optional<std::string>& method,
                                      const std::optional<std::string>& scanned_code) {
    auto lock = db_->lock_ignoring_poison();
    const auto at = job_log_time(core::Instant::now());
    // The pending condition lets the first verdict win: a second call matches no row, changes
    // nothing and returns false, as does an unknown id.
    auto s = lock.cached(
        "UPDATE printer_jobs\n"
        "SET verify_state = ?2, verify_reason = ?3, verify_method = COALESCE(?4, verify_method),\n"
        "verify_at = ?5, scanned_code = ?6\n"
        "WHERE id = ?1 AND verify_state = 'pending'");
    if (!s) return fail(std::move(s.error()));
    if (auto r = (*s)->bind(1, job_id)
                     .bind(2, state)
                     .bind(3, reason)
                     .bind(4, method)
                     .bind(5, at)
                     .bind(6, scanned_code)
                     .run();
        !r)
        return fail(std::move(r.error()));
    return lock.changes() > 0;
}

// `ts` is stored as given; in any other form than job_log_time's, prune would misjudge the event's
// age.
Result<std::int64_t> JobLog::record_event(std::string_view ts, std::string_view printer_id,
                                          const std::optional<std::string>& line, std::string_view state,
                                          std::string_view reason) {
    auto lock = db_->lock_ignoring_poison();
    auto s =
        lock.cached("INSERT INTO printer_events (ts, printer_id, line, state, reason) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!s) return fail(std::move(s.error()));
    if (auto r = (*s)->bind(1, ts).bind(2, printer_id).bind(3, line).bind(4, state).bind(5, reason).run(); !r)
        return fail(std::move(r.error()));
    return lock.last_insert_rowid();
}

Result<void> JobLog::journal_scan(std::string_view code, const std::optional<std::string>& printer_id,
                                  const std::optional<std::string>& line, const std::optional<std::string>& scanner,
                                  std::string_view result, std::optional<std::int64_t> job_id) {
    auto lock = db_->lock_ignoring_poison();
    const auto ts = job_log_time(core::Instant::now());
    auto s = lock.cached(
        "INSERT INTO scans (ts, scanner, printer_id, line, code, result, job_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!s) return fail(std::move(s.error()));
    return (*s)->bind(1, ts)
        .bind(2, scanner)
        .bind(3, printer_id)
        .bind(4, line)
        .bind(5, code)
        .bind(6, result)
        .bind(7, job_id)
        .run();
}

// The lock lasts as long as the returned object, so a caller should keep it only while it reads.
db::Lock JobLog::hold() {
    return db_->lock_ignoring_poison();
}

Result<PrinterEvent> query_printer_events(const db::Lock& held, std::string_view sql,
                                          const std::vector<std::variant<std::string, std::int64_t>>& params) {
    auto s = held.cached(sql);
    if (!s) return fail(std::move(s.error()));
    int n = 1;
    // Binds in list order from 1, each value as text or integer by its variant, so params[0]
    // becomes ?1.
    for (const auto& p : params) std::visit([&](const auto& v) { (*s)->bind(n++, v); }, p);
    auto row = (*s)->step();
    if (!row) return fail(std::move(row.error()));
    // No row is returned as an error with a fixed message, so that callers can tell it from a
    // database failure. Rows after the first are not read, so the SQL's ordering decides which
    // event is returned.
    if (!*row) return fail(Error(std::string(kNoPrinterEvent)));
    return read_printer_event(**s);
}

}  // namespace kelm::printer
