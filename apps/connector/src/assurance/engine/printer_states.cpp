/*
 * Keeps one current state per printer in memory under mu_ and adds a row to the job log's history
 * when that state changes. Job results and status polls both end in record_printer_state, which
 * looks up the last stored state of a printer it has not met, updates the record under the lock
 * and writes the row once the lock is released. A job result with a log id then goes on to
 * verification, where it is reported as unverified, resets the streak or waits for a scan. Scanner
 * states share the same lock but have no history.
 */
#include <mutex>

#include <fmt/format.h>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/engine_log.hpp"
#include "core/text.hpp"
#include "db/connection.hpp"

namespace kelm::assurance {

std::string_view printer_state_text(PrinterState state) {
    switch (state) {
        case PrinterState::up: return "up";
        case PrinterState::fault: return "fault";
        case PrinterState::down: return "down";
        case PrinterState::unknown: return "unknown";
    }
    return "unknown";
}

// Tries each state against printer_state_text, so both directions share one spelling. The match is
// exact; other text gives nullopt, which record_printer_state treats like a printer without
// history.
std::optional<PrinterState> printer_state_from(std::string_view text) {
    for (auto s : {PrinterState::up, PrinterState::fault, PrinterState::down, PrinterState::unknown})
        if (printer_state_text(s) == text) return s;
    return std::nullopt;
}

void AssuranceEngine::record_printer_state(const std::string& printer_id, const std::optional<std::string>& line,
                                           PrinterState state, const std::string& reason,
                                           const std::optional<std::string>& fault,
                                           const std::optional<nlohmann::json>& status) {
    // The lock is taken twice, with the history read between, so that no database call runs while
    // mu_ is held.
    bool known = false;
    {
        std::lock_guard lock(mu_);
        known = printers_.contains(printer_id);
    }
    std::optional<PrinterState> remembered;
    if (!known && job_log_) {
        EngineLock::expect_released();
        const auto held = job_log_->hold();
        // No row and a failed read alike: nothing remembered.
        if (auto last = printer::query_printer_events(
                held,
                "SELECT id, ts, printer_id, line, state, reason FROM printer_events WHERE printer_id = ?1 "
                "ORDER BY id DESC LIMIT 1",
                {printer_id}))
            remembered = printer_state_from(last->state);
    }
    // One timestamp serves since, status_at and the event row, so the three agree.
    const auto ts = printer::job_log_time(core::Instant::now());
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        // Another thread may have added the printer since the first lock. Then nothing is inserted
        // and the remembered state goes unused.
        auto [it, inserted] = printers_.try_emplace(printer_id);
        auto& record = it->second;
        // A first report is compared with the remembered state, or with up if there is none. After
        // a stored "fault" a first up is a change; without history it is not. The stored event's
        // own time is not taken over.
        if (inserted) {
            record.since = ts;
            record.state = remembered.value_or(PrinterState::up);
        }
        // Must be worked out before the new state is assigned, or no report would count as a
        // change.
        changed = record.state != state;
        if (changed) record.since = ts;
        record.state = state;
        record.reason = reason;
        record.fault = fault;
        // A down report without an answer clears the stored one, while a "job ok" without an
        // answer keeps it.
        if (status || state == PrinterState::down) {
            record.status = status;
            record.status_at = ts;
        }
    }
    if (!changed || !job_log_) return;
    EngineLock::expect_released();
    // Two near-simultaneous changes may reach the history in either order.
    if (auto r = job_log_->record_event(ts, printer_id, line, printer_state_text(state), reason); !r)
        engine_log()->error("assurance: cannot record printer state: {}", r.error().chain());
}

void AssuranceEngine::set_scanner_state(const std::string& scanner_id, bool connected,
                                        const std::optional<std::string>& error) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = scanners_.try_emplace(scanner_id);
    if (inserted) it->second.id = scanner_id;
    it->second.connected = connected;
    it->second.error = error;
}

// The enabled setting gates only the printer state; verification below runs either way. A failure
// of another kind, such as "rejected", leaves the state as it was.
void AssuranceEngine::on_job_result(const printer::JobResult& result) {
    const auto now = Clock::now();
    if (settings_.enabled) {
        if (result.ok) {
            record_printer_state(result.printer_id, result.line, PrinterState::up, "job ok", std::nullopt,
                                 std::nullopt);
        } else if (result.failure_kind == "timeout" || result.failure_kind == "transport") {
            record_printer_state(result.printer_id, result.line, PrinterState::down, result.detail, std::nullopt,
                                 std::nullopt);
        }
    }
    if (!result.log_id) return;
    const TraceContext context{result.order, result.batch, result.lot, result.product, result.code, result.mask};
    const auto& state = result.plan.state;
    if (state == "unverified") {
        verify_print(UnverifiedPrint{
            result.printer_id, context,
            fmt::format("the printer confirmed only '{}' (a verified print needs 'printed')", result.confirmation),
            result.line, result.code, std::nullopt, "not_confirmed", *result.log_id});
    } else if (state == "verified") {
        // Streaks are kept per line, and per printer only when the job names no line.
        reset_streak(result.line ? *result.line : result.printer_id);
    } else if (state == "pending" && result.code && result.verify) {
        // The window is capped at one hour: 7200000 ms becomes 3600000, while 60000 stays as it
        // is.
        const auto window = std::chrono::milliseconds(std::min<std::uint64_t>(result.verify->window_ms, 3600000));
        expect_scan(PendingVerification{result.printer_id, std::string(core::trim_unicode(*result.code)), context,
                                        result.line, result.verify->scanner, now + window, *result.log_id},
                    now);
    }
}

void AssuranceEngine::on_printer_status(const std::vector<PrinterStatusReport>& cycle) {
    for (const auto& report : cycle) {
        if (!report.outcome) {
            record_printer_state(report.printer_id, report.line, PrinterState::down, report.outcome.error(),
                                 std::nullopt, std::nullopt);
            continue;
        }
        const auto& status = *report.outcome;
        if (status.is_object()) {
            // A fault counts when it is a string, even an empty one. A null or missing fault falls
            // through to up, as does an answer that is not an object.
            if (auto f = status.find("fault"); f != status.end() && f->is_string()) {
                const auto text = f->get<std::string>();
                record_printer_state(report.printer_id, report.line, PrinterState::fault, text, text, status);
                continue;
            }
        }
        record_printer_state(report.printer_id, report.line, PrinterState::up, "status ok", std::nullopt, status);
    }
}

}  // namespace kelm::assurance
