// The printer job log `printer_jobs.db`: every print job, every printer
// state change and every scanned code, in one SQLite file behind one lock.
// The job columns that can carry operator data (fields, counter, detail) are
// sealed under the master key when there is one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "printer/driver/printer_driver.hpp"
#include "secrets/master_key.hpp"

namespace kelm::db {
class Connection;
class Statement;
class Lock;
}  // namespace kelm::db

namespace kelm::printer {

// Jobs beyond this many (counted from the newest) are pruned.
inline constexpr std::int64_t kJobRowCap = 200000;
inline constexpr std::string_view kMaskText = "***";
inline constexpr std::string_view kFieldsLabel = "printer_jobs.fields_json";
inline constexpr std::string_view kCounterLabel = "printer_jobs.counter";
inline constexpr std::string_view kDetailLabel = "printer_jobs.detail";
// The select list every job query uses, in this order.
inline constexpr std::string_view kJobColumns =
    "id, ts, printer_id, invocation_id, source, message, fields_json, counter, status, detail, duration_ms, line, "
    "order_ref, batch, lot, product, code, confirmation, verify_state, verify_reason, verify_method, "
    "verify_deadline, verify_at, scanned_code";

// One finished job as dispatch hands it over.
struct JobLogEntry {
    std::string printer_id;
    std::optional<std::int64_t> invocation_id;
    std::string source;
    std::optional<std::string> message;
    std::optional<std::string> counter;
    std::map<std::string, std::string> fields;
    // Field names stored as "***".
    std::vector<std::string> mask;
    std::string status;
    std::string detail;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> line, order_ref, batch, lot, product, code;
    driver::ConfirmLevel confirmation = driver::ConfirmLevel::none;
    std::string verify_state = "none";
    std::optional<std::string> verify_reason, verify_method, verify_deadline, verify_at;
};

// One `printer_jobs` row as read back: sealed values opened and masked.
struct JobRecord {
    std::int64_t id = 0;
    std::string ts;
    std::string printer_id;
    std::optional<std::int64_t> invocation_id;
    std::string source;
    std::optional<std::string> message;
    nlohmann::json fields;
    std::optional<std::string> counter;
    std::string status;
    std::string detail;
    std::int64_t duration_ms = 0;
    std::optional<std::string> line, order_ref, batch, lot, product, code;
    std::string confirmation;
    std::string verify_state;
    std::optional<std::string> verify_reason, verify_method, verify_deadline, verify_at, scanned_code;
};

struct PrinterEvent {
    std::int64_t id = 0;
    std::string ts;
    std::string printer_id;
    std::optional<std::string> line;
    std::string state;
    std::string reason;
};

struct ScanRecord {
    std::int64_t id = 0;
    std::string ts;
    std::optional<std::string> scanner, printer_id, line;
    std::string code;
    std::string result;
    std::optional<std::int64_t> job_id;
};

// The filter of job queries; every member narrows when present.
struct JobLogQuery {
    std::optional<std::string> printer_id, line, order_ref, batch, lot, lot_or_batch, product, code, status,
        verify_state;
    std::optional<std::int64_t> invocation_id;
    // Jobs with a lower id only (paging back).
    std::optional<std::int64_t> before_id;
    // ts >= since, ts < until.
    std::optional<std::string> since, until;
    bool has_code = false;
    // Ignored by the filter; the caller's row limit.
    std::optional<std::int64_t> limit;
};

struct QueryFilter {
    // "" or " WHERE ..." with numbered parameters.
    std::string sql;
    // Text or integer, by position from 1.
    std::vector<std::variant<std::string, std::int64_t>> params;
};

// Job tallies by outcome and verification state.
struct JobCounts {
    std::uint64_t jobs = 0, ok = 0, failed = 0, verified = 0, unverified = 0, pending = 0;
    bool operator==(const JobCounts&) const = default;
};

// One lot (or, for jobs without a lot, batch) of the lot list.
struct LotSummary {
    std::string lot;
    std::optional<std::string> product;
    std::string first_ts, last_ts;
    std::uint64_t printers = 0;
    JobCounts counts;
    bool operator==(const LotSummary&) const = default;
};

// The job tallies of one printer on one job line.
struct PrinterCounts {
    std::string printer_id;
    std::optional<std::string> line;
    JobCounts counts;
    bool operator==(const PrinterCounts&) const = default;
};

// At most this many summaries per lots query.
inline constexpr std::uint64_t kMaxLotSummaries = 1000;

// The conditions of a query, in a fixed order, numbered from 1.
QueryFilter job_query_filter(const JobLogQuery& query);

// RFC 3339 UTC with three fraction digits and "Z": text order is time order.
std::string job_log_time(const core::Instant& t);

// A stored value of a sealed column opened; a value that does not open is
// logged and reads as the empty text.
std::string open_job_log_text(const secrets::MasterKey* key, std::string_view label, std::string stored);
std::string open_job_counter(const secrets::MasterKey* key, std::string stored);

// Reads a row selected as kJobColumns.
Result<JobRecord> read_job_record(const db::Statement& row, const secrets::MasterKey* key);
Result<PrinterEvent> read_printer_event(const db::Statement& row);
Result<ScanRecord> read_scan_record(const db::Statement& row);

// The first printer event a statement yields, its parameters bound by
// number; kNoPrinterEvent as the message when it yields none. The caller
// holds the job log (JobLog::hold).
inline constexpr std::string_view kNoPrinterEvent = "no printer event";
Result<PrinterEvent> query_printer_events(const db::Lock& held, std::string_view sql,
                                          const std::vector<std::variant<std::string, std::int64_t>>& params);
bool is_no_printer_event(const Error& error);
// Steps a statement selecting printer_id, line and the six tallies.
Result<std::vector<PrinterCounts>> read_counts_rows(db::Statement& statement);

class JobLog;
using JobLogRef = std::shared_ptr<JobLog>;

// Shared by reference; every statement runs under the connection's lock.
// Blocking: callers on the event loop run these on the blocking pool.
class JobLog {
public:
    // Opens or creates the file, adds missing columns and seals plain values
    // of the sealed columns when there is a key. Without a key, a file that
    // holds sealed values does not open.
    static Result<JobLogRef> open(const std::string& path, secrets::MasterKeyRef key);

    // Stores one finished job; the new row's id.
    Result<std::int64_t> insert(JobLogEntry entry);
    // Removes jobs, scans and events older than `retention_days` (each
    // printer's newest event stays) and jobs beyond the newest kJobRowCap;
    // the number of job rows removed.
    Result<std::uint64_t> prune(std::uint32_t retention_days);
    Result<std::uint64_t> prune(std::uint32_t retention_days, const core::Instant& now);

    // Newest first unless `ascending`; at most `limit` rows.
    Result<std::vector<JobRecord>> query(const JobLogQuery& filter, bool ascending, std::int64_t limit);

    // One summary per lot, newest first; the limit is held to 1..1000.
    Result<std::vector<LotSummary>> lot_summaries(const std::optional<std::string>& line,
                                                  const std::optional<std::string>& since,
                                                  const std::optional<std::string>& until, std::uint64_t limit);

    // Tallies per printer and job line of the jobs with `since` <= ts <
    // `until` (no upper bound when absent), on `line` only when given;
    // ordered by printer id, then line.
    Result<std::vector<PrinterCounts>> counts_by_printer(const std::optional<std::string>& line,
                                                         const std::string& since,
                                                         const std::optional<std::string>& until);

    // Sets the verdict of a job still pending; true when the row changed. An
    // absent method keeps the stored one; an absent reason or scanned code
    // writes NULL.
    Result<bool> set_verify_state(std::int64_t job_id, std::string_view state, const std::optional<std::string>& reason,
                                  const std::optional<std::string>& method,
                                  const std::optional<std::string>& scanned_code);

    // One printer state change entered at `ts` (job_log_time form); the row id.
    Result<std::int64_t> record_event(std::string_view ts, std::string_view printer_id,
                                      const std::optional<std::string>& line, std::string_view state,
                                      std::string_view reason);
    // Each printer's newest event.
    Result<std::vector<PrinterEvent>> latest_events();
    // One handled scan, stamped now; `job_id` absent for an unexpected scan.
    Result<void> journal_scan(std::string_view code, const std::optional<std::string>& printer_id,
                              const std::optional<std::string>& line, const std::optional<std::string>& scanner,
                              std::string_view result, std::optional<std::int64_t> job_id);
    Result<std::vector<ScanRecord>> list_scans(const std::optional<std::string>& result, std::int64_t limit);

    const secrets::MasterKey* key() const { return key_.get(); }

    // The connection held, for readers that run their own statements under
    // the job log's lock (query_printer_events). Every other user waits.
    db::Lock hold();

    // False when no job row can carry this invocation id: it is above every
    // id the file held when opened and every id stored since. Invocation
    // ids only grow, so a reply can skip the query for a flow that printed
    // nothing.
    bool may_hold_invocation(std::int64_t invocation_id) const {
        return invocation_id <= highest_invocation_.load(std::memory_order_acquire);
    }

private:
    JobLog(std::shared_ptr<db::Connection> db, secrets::MasterKeyRef key, std::int64_t highest_invocation)
        : db_(std::move(db)), key_(std::move(key)), highest_invocation_(highest_invocation) {}

    std::shared_ptr<db::Connection> db_;
    secrets::MasterKeyRef key_;
    std::atomic<std::int64_t> highest_invocation_;
};

}  // namespace kelm::printer
