// The job log's reads: the row readers and the queries the routes, tools and
// line views run. Writes and the schema are in job_log.cpp.
#include "printer/joblog/job_log.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include "core/json_text_reader.hpp"
#include "core/machine_record_weight.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "privacy/masking.hpp"
#include "secrets/sealed.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::printer {

namespace {

// The static local is set up once, on first use, and later calls share the same logger.
std::shared_ptr<spdlog::logger> joblog_log() {
    static const auto log = core::module_logger("kelm_loom::printer::joblog");
    return log;
}

// Column kinds, and text being UTF-8, are checked so a damaged row fails
// its query instead of reading as something else.
Result<void> expect(const db::Statement& row, int column, db::ColumnType want, bool nullable, const char* name) {
    // The kind is checked first, so the UTF-8 test only looks at columns that really hold text; a
    // NULL allowed by nullable skips it.
    if (auto ok = db::expect_column(row, column, want, name, nullable); !ok) return ok;
    if (row.type(column) == db::ColumnType::text && !core::is_valid_utf8(row.text(column)))
        return fail(db::column_utf8_error(column, name));
    return {};
}

}  // namespace

// Turns the set members of a query into a WHERE clause and the values to bind to it. Values travel
// as parameters and column names come from the literals below, so no caller text enters the SQL.
// With nothing set the clause is empty; otherwise it starts with a space and can be appended
// straight after a table name. Row limits are left to the caller, who numbers further parameters
// from params.size() + 1.
QueryFilter job_query_filter(const JobLogQuery& query) {
    QueryFilter out;
    std::vector<std::string> conditions;
    // Gives the number of the next parameter from how many are stored, so it has to be called
    // before the value is added: with two stored it gives ?3.
    auto next = [&out] { return "?" + std::to_string(out.params.size() + 1); };
    auto text_eq = [&](const char* column, const std::optional<std::string>& value) {
        if (!value) return;
        conditions.push_back(std::string(column) + " = " + next());
        out.params.emplace_back(*value);
    };
    text_eq("printer_id", query.printer_id);
    text_eq("line", query.line);
    text_eq("order_ref", query.order_ref);
    text_eq("batch", query.batch);
    text_eq("lot", query.lot);
    text_eq("product", query.product);
    text_eq("code", query.code);
    text_eq("status", query.status);
    text_eq("verify_state", query.verify_state);
    if (query.lot_or_batch) {
        // The number is taken once and used twice, so one bound value serves both columns. The
        // parentheses are needed because AND binds tighter than OR and the other conditions are
        // joined on with AND.
        const auto n = next();
        conditions.push_back("(lot = " + n + " OR batch = " + n + ")");
        out.params.emplace_back(*query.lot_or_batch);
    }
    if (query.invocation_id) {
        conditions.push_back("invocation_id = " + next());
        out.params.emplace_back(*query.invocation_id);
    }
    // Exclusive, so a caller can pass the last id it has seen and get the rows older than it.
    if (query.before_id) {
        conditions.push_back("id < " + next());
        out.params.emplace_back(*query.before_id);
    }
    // Time bounds are compared as text, so they must be written in the same form as the stored ts.
    // The lower bound is inclusive and the upper one exclusive, which lets adjoining ranges meet
    // without counting a row twice.
    if (query.since) {
        conditions.push_back("ts >= " + next());
        out.params.emplace_back(*query.since);
    }
    if (query.until) {
        conditions.push_back("ts < " + next());
        out.params.emplace_back(*query.until);
    }
    // Takes no parameter, so it leaves the numbering unbroken for callers that append their own.
    if (query.has_code) conditions.emplace_back("code IS NOT NULL AND code <> ''");
    for (std::size_t i = 0; i < conditions.size(); ++i) out.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    return out;
}

// A value that cannot be opened is logged and read as empty instead of failing, so one such value
// does not cost the caller the whole query.
std::string open_job_log_text(const secrets::MasterKey* key, std::string_view label, std::string stored) {
    auto opened = secrets::open_sealed_text(key, label, std::move(stored));
    if (opened) return std::move(*opened);
    joblog_log()->error("printer job log: {}", opened.error().message());
    return {};
}

// On failure this gives an empty string, so a stored counter that cannot be opened still reads as
// present, unlike a NULL one.
std::string open_job_counter(const secrets::MasterKey* key, std::string stored) {
    return open_job_log_text(key, kCounterLabel, std::move(stored));
}

// Reads the current row of a statement whose select list is kJobColumns. Every column is checked
// before any is read, so a bad row gives an error and never a half-filled record. Sealed values
// are opened first and redacted after, since redaction has to see the plain text.
Result<JobRecord> read_job_record(const db::Statement& row, const secrets::MasterKey* key) {
    using db::ColumnType;
    struct Want {
        ColumnType type;
        bool nullable;
        const char* name;
    };
    // The position in this table is the column's index in the select list. A new column has to be
    // added here, in kJobColumns and in the reads below at the same index, or values land in the
    // wrong member.
    static constexpr Want kWant[] = {
        {ColumnType::integer, false, "id"},
        {ColumnType::text, false, "ts"},
        {ColumnType::text, false, "printer_id"},
        {ColumnType::integer, true, "invocation_id"},
        {ColumnType::text, false, "source"},
        {ColumnType::text, true, "message"},
        {ColumnType::text, false, "fields_json"},
        {ColumnType::text, true, "counter"},
        {ColumnType::text, false, "status"},
        {ColumnType::text, false, "detail"},
        {ColumnType::integer, false, "duration_ms"},
        {ColumnType::text, true, "line"},
        {ColumnType::text, true, "order_ref"},
        {ColumnType::text, true, "batch"},
        {ColumnType::text, true, "lot"},
        {ColumnType::text, true, "product"},
        {ColumnType::text, true, "code"},
        {ColumnType::text, false, "confirmation"},
        {ColumnType::text, false, "verify_state"},
        {ColumnType::text, true, "verify_reason"},
        {ColumnType::text, true, "verify_method"},
        {ColumnType::text, true, "verify_deadline"},
        {ColumnType::text, true, "verify_at"},
        {ColumnType::text, true, "scanned_code"},
    };
    for (int i = 0; i < static_cast<int>(std::size(kWant)); ++i)
        if (auto ok = expect(row, i, kWant[i].type, kWant[i].nullable, kWant[i].name); !ok)
            return fail(std::move(ok.error()));

    JobRecord r;
    r.id = row.int64(0);
    r.ts = row.text(1);
    r.printer_id = row.text(2);
    r.invocation_id = row.opt_int64(3);
    r.source = row.text(4);
    r.message = row.opt_text(5);
    // Text that could not be opened comes back empty, which is not valid JSON, so it ends up as
    // null fields just as malformed text does.
    const std::string fields_text = open_job_log_text(key, kFieldsLabel, row.text(6));
    auto fields = core::parse_json_text(fields_text);
    r.fields = fields ? std::move(*fields) : nlohmann::json();
    // Secrets whole first: a value pattern inside one would leave its rest.
    secrets::redact_secret_values_in_json(r.fields);
    // The walk starts at the root of the fields, hence the empty path.
    if (auto rules = privacy::privacy_rules()) {
        std::vector<std::string> path;
        privacy::redact_value_tree(*rules, r.fields, path);
    }
    // A NULL counter leaves the member unset and is not passed to the opener.
    if (auto counter = row.opt_text(7)) r.counter = open_job_counter(key, std::move(*counter));
    r.status = row.text(8);
    r.detail = privacy::redact_text(open_job_log_text(key, kDetailLabel, row.text(9)));
    r.duration_ms = row.int64(10);
    r.line = row.opt_text(11);
    r.order_ref = row.opt_text(12);
    r.batch = row.opt_text(13);
    r.lot = row.opt_text(14);
    r.product = row.opt_text(15);
    r.code = row.opt_text(16);
    r.confirmation = row.text(17);
    r.verify_state = row.text(18);
    r.verify_reason = row.opt_text(19);
    r.verify_method = row.opt_text(20);
    r.verify_deadline = row.opt_text(21);
    r.verify_at = row.opt_text(22);
    r.scanned_code = row.opt_text(23);
    return r;
}

// Columns are read by position, so the select list must be id, ts, printer_id, line, state, reason
// in that order, as in latest_events. Only line may be NULL.
Result<PrinterEvent> read_printer_event(const db::Statement& row) {
    using db::ColumnType;
    for (auto [i, type, nullable, name] :
         {std::tuple{0, ColumnType::integer, false, "id"}, std::tuple{1, ColumnType::text, false, "ts"},
          std::tuple{2, ColumnType::text, false, "printer_id"}, std::tuple{3, ColumnType::text, true, "line"},
          std::tuple{4, ColumnType::text, false, "state"}, std::tuple{5, ColumnType::text, false, "reason"}})
        if (auto ok = expect(row, i, type, nullable, name); !ok) return fail(std::move(ok.error()));
    return PrinterEvent{row.int64(0), row.text(1), row.text(2), row.opt_text(3), row.text(4), row.text(5)};
}

// Expects the select list of list_scans, in its order. Scanner, printer, line and job may be NULL,
// since a scan need not name them.
Result<ScanRecord> read_scan_record(const db::Statement& row) {
    using db::ColumnType;
    for (auto [i, type, nullable, name] :
         {std::tuple{0, ColumnType::integer, false, "id"}, std::tuple{1, ColumnType::text, false, "ts"},
          std::tuple{2, ColumnType::text, true, "scanner"}, std::tuple{3, ColumnType::text, true, "printer_id"},
          std::tuple{4, ColumnType::text, true, "line"}, std::tuple{5, ColumnType::text, false, "code"},
          std::tuple{6, ColumnType::text, false, "result"}, std::tuple{7, ColumnType::integer, true, "job_id"}})
        if (auto ok = expect(row, i, type, nullable, name); !ok) return fail(std::move(ok.error()));
    return ScanRecord{row.int64(0),    row.text(1), row.opt_text(2), row.opt_text(3),
                      row.opt_text(4), row.text(5), row.text(6),     row.opt_int64(7)};
}

// Collects rows in id order, page by page, until the limit is reached or the rows run out. A limit
// of zero or less returns an empty list without touching the database. As the connection is
// released between pages, the result is not one snapshot: rows can be added or pruned meanwhile,
// but resuming by id means none is returned twice. An error on any page discards what was
// collected.
Result<std::vector<JobRecord>> JobLog::query(const JobLogQuery& filter, bool ascending, std::int64_t limit) {
    // Read a page per hold of the connection, resuming after the last id: a
    // long read (a lot recall, a download) must not hold every printer's job
    // logging up for its whole length.
    constexpr std::int64_t kRowsPerHold = 1000;
    // Or this much of what the rows hold: a thousand rows of megabytes of
    // fields would hold it for seconds.
    constexpr std::size_t kBytesPerHold = std::size_t{4} << 20;
    const QueryFilter where = job_query_filter(filter);
    std::vector<JobRecord> out;
    std::optional<std::int64_t> last_id;
    while (static_cast<std::int64_t>(out.size()) < limit) {
        // The last page is cut to what is still wanted: a limit of 2100 is read as 1000, 1000 and
        // 100.
        const std::int64_t page = std::min<std::int64_t>(kRowsPerHold, limit - static_cast<std::int64_t>(out.size()));
        std::string sql = "SELECT ";
        sql.append(kJobColumns).append(" FROM printer_jobs").append(where.sql);
        int n = static_cast<int>(where.params.size());
        // From the second page on the last id joins the filter. With one filter value and
        // ascending order the tail becomes "AND id > ?2 ORDER BY id ASC LIMIT ?3"; without a
        // filter the condition has to open the WHERE itself.
        if (last_id)
            sql.append(where.sql.empty() ? " WHERE " : " AND ")
                .append(ascending ? "id > ?" : "id < ?")
                .append(std::to_string(++n));
        sql.append(ascending ? " ORDER BY id ASC" : " ORDER BY id DESC");
        sql.append(" LIMIT ?").append(std::to_string(n + 1));
        // Declared inside the loop so that each pass releases the connection. The statement is
        // declared after it and is therefore destroyed first, while the connection is still held.
        auto lock = db_->lock_ignoring_poison();
        auto s = lock.prepare(sql);
        if (!s) return fail(std::move(s.error()));
        int bound = 1;
        // Binding follows the order in which the numbers were given out: filter values, then the
        // last id, then the page size. The visit picks the bind for text or integer.
        for (const auto& p : where.params) std::visit([&](const auto& v) { s->bind(bound++, v); }, p);
        if (last_id) s->bind(bound++, *last_id);
        s->bind(bound, page);
        std::int64_t rows = 0;
        std::size_t bytes = 0;
        bool full = false;
        for (;;) {
            auto row = s->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            auto record = read_job_record(*s, key_.get());
            if (!record) return fail(std::move(record.error()));
            // Noted for each row, before the record is moved away, so a page that ends early
            // resumes right after the last row kept.
            last_id = record->id;
            bytes += core::json_value_weight(record->fields) + record->detail.size();
            out.push_back(std::move(*record));
            ++rows;
            // Checked after the row is stored, so even a single row above the bound is returned
            // and the read always moves forward.
            if (bytes >= kBytesPerHold) {
                full = true;
                break;
            }
        }
        // A short page means the rows have run out, unless the byte bound cut it short. A page
        // that is exactly full proves nothing, so if the limit allows, one more pass runs and may
        // find no rows.
        if (!full && rows < page) break;
    }
    return out;
}

// Groups jobs by lot, or by batch where the lot is NULL or empty, and gives one summary per key
// with the most recently logged first. The line and time bounds choose which jobs are counted, so
// a lot that straddles a bound is summarised only for the part inside it.
Result<std::vector<LotSummary>> JobLog::lot_summaries(const std::optional<std::string>& line,
                                                      const std::optional<std::string>& since,
                                                      const std::optional<std::string>& until, std::uint64_t limit) {
    JobLogQuery q;
    q.line = line;
    q.since = since;
    q.until = until;
    QueryFilter where = job_query_filter(q);
    // A comparison yields 1 or 0 in SQLite, so each SUM counts the rows that match. Any status
    // other than 'ok' counts as failed. MIN(product) skips NULLs and compares as text, so "P10"
    // wins over "P2" in a lot with both. The select order is the order in which the columns are
    // read below.
    std::string sql =
        "SELECT COALESCE(NULLIF(lot, ''), batch) AS k, MIN(product), MIN(ts), MAX(ts), COUNT(DISTINCT printer_id),\n"
        "  COUNT(*), COALESCE(SUM(status = 'ok'), 0), COALESCE(SUM(status <> 'ok'), 0),\n"
        "  COALESCE(SUM(verify_state = 'verified'), 0), COALESCE(SUM(verify_state = 'unverified'), 0),\n"
        "  COALESCE(SUM(verify_state = 'pending'), 0)\n"
        "  FROM printer_jobs";
    sql += where.sql;
    sql += where.sql.empty() ? " WHERE " : " AND ";
    // Drops jobs with neither a lot nor a batch. The batch needs its own NULLIF here, because the
    // key alone would let an empty batch through as a group named "".
    sql += "COALESCE(NULLIF(lot, ''), NULLIF(batch, '')) IS NOT NULL";
    // Newest is judged by the highest id in the group, not by its latest ts.
    sql += " GROUP BY k ORDER BY MAX(id) DESC LIMIT ?" + std::to_string(where.params.size() + 1);
    // Clamped while still unsigned: a huge value cast first could turn negative, which SQLite
    // takes as no limit at all. A limit of 0 becomes 1.
    const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxLotSummaries));

    auto lock = db_->lock_ignoring_poison();
    auto s = lock.prepare(sql);
    if (!s) return fail(std::move(s.error()));
    int n = 1;
    for (const auto& p : where.params) std::visit([&](const auto& v) { s->bind(n++, v); }, p);
    s->bind(n, clamped);
    std::vector<LotSummary> out;
    for (;;) {
        auto row = s->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        using db::ColumnType;
        // The key can be required to be non-null because the WHERE clause removed the rows without
        // one.
        if (auto ok = expect(*s, 0, ColumnType::text, false, "k"); !ok) return fail(std::move(ok.error()));
        if (auto ok = expect(*s, 1, ColumnType::text, true, "MIN(product)"); !ok) return fail(std::move(ok.error()));
        for (int c : {2, 3})
            if (auto ok = expect(*s, c, ColumnType::text, false, "ts"); !ok) return fail(std::move(ok.error()));
        for (int c = 4; c <= 10; ++c)
            if (auto ok = expect(*s, c, ColumnType::integer, false, "count"); !ok) return fail(std::move(ok.error()));
        // Negative values are raised to 0 before the cast, since they would otherwise wrap to huge
        // unsigned numbers.
        auto count = [&](int c) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, s->int64(c))); };
        out.push_back(LotSummary{s->text(0), s->opt_text(1), s->text(2), s->text(3), count(4),
                                 JobCounts{count(5), count(6), count(7), count(8), count(9), count(10)}});
    }
}

// Steps a statement that is already bound, so the caller has to keep the connection held until
// this returns. It expects printer_id, line and then six counts in the order of JobCounts: jobs,
// ok, failed, verified, unverified, pending.
Result<std::vector<PrinterCounts>> read_counts_rows(db::Statement& s) {
    std::vector<PrinterCounts> out;
    for (;;) {
        auto row = s.step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        using db::ColumnType;
        if (auto ok = expect(s, 0, ColumnType::text, false, "printer_id"); !ok) return fail(std::move(ok.error()));
        if (auto ok = expect(s, 1, ColumnType::text, true, "line"); !ok) return fail(std::move(ok.error()));
        for (int c = 2; c <= 7; ++c)
            if (auto ok = expect(s, c, ColumnType::integer, false, "count"); !ok) return fail(std::move(ok.error()));
        auto count = [&](int c) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.int64(c))); };
        out.push_back(PrinterCounts{s.text(0), s.opt_text(1),
                                    JobCounts{count(2), count(3), count(4), count(5), count(6), count(7)}});
    }
}

// Groups by printer and line together, so a printer whose jobs were logged under two lines gives
// two rows. A printer without jobs in the range gives none, so callers must not read a missing row
// as an error.
Result<std::vector<PrinterCounts>> JobLog::counts_by_printer(const std::optional<std::string>& line,
                                                             const std::string& since,
                                                             const std::optional<std::string>& until) {
    JobLogQuery q;
    q.line = line;
    q.since = since;
    q.until = until;
    const QueryFilter where = job_query_filter(q);
    std::string sql =
        "SELECT printer_id, line, COUNT(*),\n"
        "  COALESCE(SUM(status = 'ok'), 0), COALESCE(SUM(status <> 'ok'), 0),\n"
        "  COALESCE(SUM(verify_state = 'verified'), 0), COALESCE(SUM(verify_state = 'unverified'), 0),\n"
        "  COALESCE(SUM(verify_state = 'pending'), 0)\n"
        "  FROM printer_jobs";
    sql += where.sql;
    // The unary plus keeps the printer index from serving the grouping: with
    // only a lower time bound (the board's), the planner would otherwise walk
    // every row of the log by printer instead of the time range.
    sql += " GROUP BY +printer_id, line ORDER BY +printer_id, line";
    auto lock = db_->lock_ignoring_poison();
    // Since is always set, so the text varies only with whether line and until are given: four
    // forms in all, few enough to keep prepared. The cached statement is reached through one more
    // indirection than a prepared one.
    auto s = lock.cached(sql);
    if (!s) return fail(std::move(s.error()));
    int n = 1;
    for (const auto& p : where.params) std::visit([&](const auto& v) { (*s)->bind(n++, v); }, p);
    return read_counts_rows(**s);
}

// Tells "no such row" from a real failure. The causes must be empty too, so an error that carries
// an underlying cause is not mistaken for an empty answer.
bool is_no_printer_event(const Error& error) {
    return error.message == kNoPrinterEvent && error.causes.empty();
}

// Gives one event per printer, its newest by id, so the order of recording decides even if the
// timestamps disagree. A printer with no recorded event is absent.
Result<std::vector<PrinterEvent>> JobLog::latest_events() {
    auto lock = db_->lock_ignoring_poison();
    auto s = lock.prepare(
        "SELECT id, ts, printer_id, line, state, reason FROM printer_events WHERE id IN "
        "(SELECT MAX(id) FROM printer_events GROUP BY printer_id) ORDER BY printer_id");
    if (!s) return fail(std::move(s.error()));
    std::vector<PrinterEvent> out;
    for (;;) {
        auto row = s->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        auto event = read_printer_event(*s);
        if (!event) return fail(std::move(event.error()));
        out.push_back(std::move(*event));
    }
}

// Newest scans first. The one SQL text serves both uses: with ?1 NULL the first half of the
// condition holds for every row, otherwise only scans with that result match.
Result<std::vector<ScanRecord>> JobLog::list_scans(const std::optional<std::string>& result, std::int64_t limit) {
    auto lock = db_->lock_ignoring_poison();
    auto s = lock.prepare(
        "SELECT id, ts, scanner, printer_id, line, code, result, job_id FROM scans "
        "WHERE (?1 IS NULL OR result = ?1) ORDER BY id DESC LIMIT ?2");
    if (!s) return fail(std::move(s.error()));
    s->bind(1, result).bind(2, limit);
    std::vector<ScanRecord> out;
    for (;;) {
        auto row = s->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        auto scan = read_scan_record(*s);
        if (!scan) return fail(std::move(scan.error()));
        out.push_back(std::move(*scan));
    }
}

}  // namespace kelm::printer
