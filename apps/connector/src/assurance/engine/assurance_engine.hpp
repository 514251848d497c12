// The line-assurance engine: the print jobs waiting for their read-back, the
// scans that came before their job, the unverified streaks, the printer and
// scanner states and the counts, all behind one lock; and the verdicts it
// writes to the job log, the alerts it raises and the reject records it
// hands to the flow. Every operation is synchronous and may block on the job
// log: callers on the event loop run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "assurance/assurance_settings.hpp"
#include "assurance/engine/engine_lock.hpp"
#include "assurance/engine/engine_tasks.hpp"
#include "assurance/engine/reject_sink.hpp"
#include "core/alert.hpp"
#include "printer/joblog/job_log.hpp"
#include "printer/registry/line_assurance.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::assurance {

using Clock = std::chrono::steady_clock;
// One scan as it reaches the engine: code, printer, line, scanner.
using ScanBody = printer::ScanInput;
using printer::ScanMismatch;
using printer::ScanOutcome;
using printer::ScanUnexpected;
using printer::ScanVerified;

inline constexpr std::size_t kMaxEarlyScans = 256;
// The longest scan code read: past a QR code's 7,089 digits. Each scan is
// journaled whole and listed with its code, so a longer one is no read of a
// label but a caller's text (a verify node's comes from record data).
inline constexpr std::size_t kMaxScanCodeBytes = 8192;
// The first of a scan's printer, line and scanner that is longer than it
// may be, as "`printer` is longer than 64 characters"; none when all fit. A
// printer or line names what the printers' settings allow: a longer one
// matches nothing, and journaled whole it would be a caller's text, as would
// a scanner name past a code's length.
std::optional<std::string> overlong_scan_name(const ScanBody& scan);
// Unexpected scans are counted per line or printer the scan names, and those
// names come from records and callers: past this many keys (far more lines
// and printers than a plant has) a new name is journaled but not counted.
inline constexpr std::size_t kMaxUnexpectedKeys = 4096;
// A printer id or line name is at most this many characters.
inline constexpr std::size_t kMaxUnexpectedKeyChars = 64;

struct TraceContext {
    std::optional<std::string> order, batch, lot, product, code;
    std::vector<std::string> mask;
};

struct PendingVerification {
    std::string printer_id;
    // Trimmed.
    std::string code;
    TraceContext context;
    std::optional<std::string> line;
    std::optional<std::string> scanner;
    Clock::time_point deadline;
    std::int64_t job_id = 0;
};

// A scan that found no waiting job, kept for the grace period.
struct EarlyScan {
    ScanBody scan;  // code trimmed
    Clock::time_point at;
};

// A job a scan has just verified, kept for the grace period: a second read
// of its label (a camera that reads twice, a record carrying the scan that
// comes round again) is that job's again, not a wrong label of the next.
struct RecentVerification {
    PendingVerification job;
    Clock::time_point at;
};

struct UnverifiedPrint {
    std::string printer_id;
    TraceContext context;
    std::string detail;
    std::optional<std::string> line;
    std::optional<std::string> expected, scanned;
    std::string reason;
    std::int64_t job_id = 0;
};

enum class PrinterState : std::uint8_t { up = 0, fault = 1, down = 2, unknown = 3 };
std::string_view printer_state_text(PrinterState state);
std::optional<PrinterState> printer_state_from(std::string_view text);

struct PrinterStateRecord {
    std::string reason;
    std::string since;
    std::optional<std::string> fault;
    std::optional<std::string> status_at;
    std::optional<nlohmann::json> status;
    PrinterState state = PrinterState::up;
};

struct ScannerState {
    std::string id;
    std::optional<std::string> printer, line, error, last_code, last_at;
    std::uint64_t reads = 0;
    bool connected = false;
};

// One printer's answer in a status poll cycle: its status, or an error text.
struct PrinterStatusReport {
    std::string printer_id;
    std::optional<std::string> line;
    std::expected<nlohmann::json, std::string> outcome;
};

// Where line assurance runs: its tasks, and the engine work they hand off.
struct AssuranceRuntime {
    boost::asio::any_io_executor runtime;
    boost::asio::any_io_executor blocking;
};

// Where reports hand their alerts; the default is core::emit_alert.
using AlertHandle = std::function<void(core::Alert)>;

class AssuranceEngine final : public printer::LineAssurance {
public:
    AssuranceEngine(AssuranceConfig settings, printer::JobLogRef job_log, AlertHandle alerts = &core::emit_alert);

    // The registry's and the verify node's face, at the monotonic now.
    bool enabled() const override { return settings_.enabled; }
    void take_job_result(printer::JobResult result) override { on_job_result(result); }
    std::size_t expire_overdue() override { return expire_overdue(Clock::now()); }
    ScanOutcome on_scan(const ScanBody& scan) override { return on_scan(scan, Clock::now()); }

    // Registers the job, or verifies it at once from an early scan.
    void expect_scan(PendingVerification pending, Clock::time_point now);
    ScanOutcome on_scan(const ScanBody& scan, Clock::time_point now);
    // Marks every job whose window closed before `now` missed; how many.
    std::size_t expire_overdue(Clock::time_point now);
    void mark_verified(std::int64_t job_id, const std::string& printer_id, const std::optional<std::string>& line,
                       const ScanBody& scan);
    void mark_unverified(const PendingVerification& pending, std::string_view reason,
                         const std::optional<std::string>& scanned, std::string message);
    void reset_streak(const std::string& key);
    // Logs the failure, counts the streak, alerts on its 1st and every
    // `alert_repeat_every`-th step and hands the reject record on.
    void verify_print(UnverifiedPrint report);
    // Logs its own failure.
    void journal_scan(const ScanBody& scan, std::string_view result, std::optional<std::int64_t> job_id);

    // `state` is up, fault or down.
    void record_printer_state(const std::string& printer_id, const std::optional<std::string>& line,
                              PrinterState state, const std::string& reason, const std::optional<std::string>& fault,
                              const std::optional<nlohmann::json>& status);
    void set_scanner_state(const std::string& scanner_id, bool connected, const std::optional<std::string>& error);
    // One code read by the scanner, at `at` (RFC 3339 UTC).
    void record_scanner_read(const std::string& scanner_id, const std::string& code, const std::string& at);
    void on_job_result(const printer::JobResult& result);
    void on_printer_status(const std::vector<PrinterStatusReport>& cycle);

    // Brings the published engine to life in the active instance: the reject
    // output into `executor`'s flow, restart recovery, the sweep, the status
    // poll and the scanner readers. Without an engine it only lets go of
    // `executor`. The tasks of an earlier start are stopped first.
    static void restore(std::shared_ptr<pipeline::PipelineExecutor> executor, const AssuranceRuntime& runtime);
    // Ends the tasks `restore` started and waits for them; off the runtime.
    void stop_tasks() { tasks_.stop(); }
    EngineTasks& tasks() { return tasks_; }

    void set_alert_handle(AlertHandle alerts);
    void set_reject_sink(std::shared_ptr<RejectSink> sink);

    const AssuranceConfig& settings() const { return settings_; }
    const printer::JobLogRef& job_log() const { return job_log_; }
    std::size_t pending_count() const;
    std::size_t early_scan_count() const;
    std::uint32_t unverified_streak(const std::string& key) const;
    std::uint64_t unexpected_scans(const std::string& key) const;
    std::uint64_t unverified_prints() const;
    std::optional<PrinterStateRecord> printer_state(const std::string& printer_id) const;
    std::optional<ScannerState> scanner_state(const std::string& scanner_id) const;
    // One state per configured scanner, sorted by id: the live one, or a
    // never-connected one; printer and line always as configured.
    std::vector<ScannerState> scanner_states() const;
    // Waiting read-backs on `line`; every one of them when absent.
    std::size_t pending_on_line(const std::optional<std::string>& line) const;
    // Unexpected scans per line key, copied.
    std::unordered_map<std::string, std::uint64_t> unexpected_table() const;

private:
    void prune_early_scans(Clock::time_point now);
    void prune_recent_verifications(Clock::time_point now);
    void note_settled(std::int64_t job_id);

    const AssuranceConfig settings_;
    const printer::JobLogRef job_log_;

    mutable EngineLock mu_;
    std::vector<PendingVerification> pending_;
    std::deque<EarlyScan> early_;
    std::deque<RecentVerification> recent_;
    // The ids of the jobs settled last (verified, mismatched or missed):
    // restart recovery may register a job from a read of the log taken
    // before its intake copy settled.
    std::deque<std::int64_t> settled_;
    std::unordered_map<std::string, std::uint32_t> streaks_;
    std::unordered_map<std::string, PrinterStateRecord> printers_;
    std::unordered_map<std::string, std::uint64_t> unexpected_;
    std::unordered_map<std::string, ScannerState> scanners_;
    std::uint64_t unverified_prints_ = 0;

    mutable std::shared_mutex alerts_mu_;
    AlertHandle alerts_;
    mutable std::shared_mutex sink_mu_;
    std::shared_ptr<RejectSink> sink_;
    EngineTasks tasks_;
};

}  // namespace kelm::assurance
