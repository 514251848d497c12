/*
 * Builds the line board from three sources: printer snapshots, the engine's live state and the job
 * log. The reporting window is chosen first, then job counts are read for that window and for the
 * past hour, a row is made for each printer, and the rows are grouped by line and summed. The
 * first failed log query ends the whole board with its error, so a partial board is never
 * returned. All times derive from the one `now` passed in.
 */
#include "assurance/engine/line_board.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "assurance/engine/line_report.hpp"
#include "printer/registry/printer_json.hpp"

namespace kelm::assurance {

namespace {

using printer::JobCounts;
using printer::JobLogQuery;
using printer::JobRecord;

// Three outcomes: an error when the query fails, an empty optional when no job matches, otherwise
// the newest match. Callers must test both layers.
Result<std::optional<JobRecord>> newest_job(printer::JobLog& log, const std::string& printer_id, bool ok_only,
                                            bool with_code) {
    JobLogQuery q;
    q.printer_id = printer_id;
    if (ok_only) q.status = "ok";
    q.has_code = with_code;
    auto rows = log.query(q, false, 1);
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) return std::optional<JobRecord>{};
    return std::optional<JobRecord>(std::move(rows->front()));
}

std::string protocol_of(const printer::PrinterSnapshot& snapshot) {
    try {
        const auto config = printer::serialize_printer_config(snapshot);
        const auto it = config.find("protocol");
        if (it != config.end() && it->is_string()) return it->get<std::string>();
    } catch (const std::exception&) {
        // A setting JSON cannot hold: the board shows no protocol.
    }
    return {};
}

// Disabled wins over whatever the engine last recorded, and then neither the time nor a fault is
// shown. An enabled printer the engine has no record of is unknown.
void set_state(BoardPrinter& row, const std::optional<PrinterStateRecord>& record) {
    if (!row.enabled) {
        row.state = "disabled";
        return;
    }
    if (!record) {
        row.state = "unknown";
        return;
    }
    row.since = record->since;
    row.state = std::string(printer_state_text(record->state));
    if (record->state == PrinterState::fault) row.fault = record->fault;
    // A down printer shows its reason in the same field that a faulty one uses for its fault.
    if (record->state == PrinterState::down) row.fault = record->reason;
}

// Counts arrive ready-made in the two maps, but the three job lookups run for each printer, so the
// cost of a board grows with the number of printers.
Result<BoardPrinter> printer_row(const AssuranceEngine& engine, const printer::PrinterSnapshot& snapshot,
                                 const std::unordered_map<std::string, JobCounts>& window_counts,
                                 const std::unordered_map<std::string, std::uint64_t>& hour_counts) {
    const auto& config = snapshot.config;
    BoardPrinter row;
    row.id = config.id;
    row.name = config.name;
    row.enabled = config.enabled;
    row.connected = snapshot.connected;
    row.confirms = snapshot.confirms;
    set_state(row, engine.printer_state(config.id));

    auto& log = *engine.job_log();
    // Three lookups, because they may find three different jobs. If the newest failed, the one
    // before printed without a code and an earlier one had a code, then the status comes from the
    // first, the message and lot from the second, and the last code from the third.
    auto last = newest_job(log, config.id, false, false);
    if (!last) return fail(std::move(last.error()));
    if (*last) {
        row.last_job_at = (*last)->ts;
        row.last_job_status = (*last)->status;
    }
    auto good = newest_job(log, config.id, true, false);
    if (!good) return fail(std::move(good.error()));
    if (*good) {
        row.message = (*good)->message;
        row.order = (*good)->order_ref;
        row.batch = (*good)->batch;
        row.lot = (*good)->lot;
        row.product = (*good)->product;
    }
    auto coded = newest_job(log, config.id, true, true);
    if (!coded) return fail(std::move(coded.error()));
    if (*coded) {
        row.last_code = (*coded)->code;
        row.last_code_at = (*coded)->ts;
        row.last_code_verify = (*coded)->verify_state;
    }

    row.protocol = protocol_of(snapshot);
    if (config.verify) row.verify = config.verify->method == printer::VerifyMethod::printer ? "printer" : "scan";
    // A printer with no jobs in the period is missing from the map and keeps its default counts.
    if (const auto it = window_counts.find(config.id); it != window_counts.end()) row.counts = it->second;
    if (const auto it = hour_counts.find(config.id); it != hour_counts.end()) row.jobs_last_hour = it->second;
    row.verification_rate = verification_rate_of(row.counts);
    return row;
}

// The gravest condition wins: a line with a faulty printer and a streak of 2 is in alarm, not at
// warning. Unknown and disabled printers do not affect the result. The streak must be filled in
// before this is called.
std::string line_status(const BoardLine& line) {
    const auto any = [&](std::string_view state) {
        return std::ranges::any_of(line.printers, [&](const BoardPrinter& p) { return p.state == state; });
    };
    if (any("down")) return "down";
    if (line.unverified_streak > 0) return "alarm";
    if (any("fault")) return "warning";
    return "ok";
}

}  // namespace

// Yesterday's shifts are tried first because one that crosses midnight still belongs to the day it
// began: at 02:00, a shift from 22:00 to 06:00 is found under yesterday. Outside every shift, the
// board covers the local calendar day.
BoardWindow board_window(const AssuranceConfig& settings, const core::Instant& now) {
    const auto* zone = report_zone(settings.timezone);
    const auto today = local_date(zone, now);
    // Subtracting on the day count carries over month and year ends.
    const auto yesterday = date::year_month_day(date::sys_days(today) - date::days(1));
    for (const auto day : {yesterday, today})
        for (std::size_t i = 0; i < settings.shifts.size(); ++i) {
            auto window = shift_window(settings.shifts, i, zone, day);
            if (!window) continue;
            // The end is exclusive, so at exactly 06:00 a shift ending then is over and one
            // starting then applies.
            if (window->from <= now && now < window->to) return {window->name, window->from, window->to};
        }
    const auto day = day_window(zone, today);
    return {day.name, day.from, day.to};
}

Result<LineBoard> build_line_board(const AssuranceEngine& engine, const std::vector<printer::PrinterSnapshot>& printers,
                                   const std::optional<std::string>& line, const core::Instant& now) {
    LineBoard board;
    board.window = board_window(engine.settings(), now);
    const auto since = printer::job_log_time(board.window.from);
    core::Instant hour_ago = now;
    // A rolling hour, independent of the window: ten minutes into a shift it still reaches fifty
    // minutes back before its start.
    hour_ago.seconds -= 3600;

    auto& log = *engine.job_log();
    auto window_rows = log.counts_by_printer(line, since, std::nullopt);
    if (!window_rows) return fail(std::move(window_rows.error()));
    std::unordered_map<std::string, JobCounts> window_counts;
    // Adds instead of assigning, so several rows for one printer are summed.
    for (const auto& r : *window_rows) add_job_counts(window_counts[r.printer_id], r.counts);
    auto hour_rows = log.counts_by_printer(line, printer::job_log_time(hour_ago), std::nullopt);
    if (!hour_rows) return fail(std::move(hour_rows.error()));
    std::unordered_map<std::string, std::uint64_t> hour_counts;
    for (const auto& r : *hour_rows) hour_counts[r.printer_id] += r.counts.jobs;

    // An absent line sorts first, names in byte order.
    std::map<std::optional<std::string>, std::vector<BoardPrinter>> groups;
    for (const auto& snapshot : printers) {
        // A printer without a line never matches a filter, since an empty optional differs from
        // one holding a value.
        if (line && snapshot.config.line != line) continue;
        auto row = printer_row(engine, snapshot, window_counts, hour_counts);
        if (!row) return fail(std::move(row.error()));
        // Lines come from the snapshots, so a printer that has jobs in the log but no snapshot
        // adds nothing to the board.
        groups[snapshot.config.line].push_back(std::move(*row));
    }

    // Read once before the loop, so all lines are filled from the same copy.
    const auto unexpected = engine.unexpected_table();
    const auto scanners = engine.scanner_states();
    for (auto& [key, rows] : groups) {
        BoardLine out;
        out.line = key;
        out.printers = std::move(rows);
        for (const auto& p : out.printers) {
            add_job_counts(out.counts, p.counts);
            out.jobs_last_hour += p.jobs_last_hour;
        }
        // Worked out from the summed counts, not averaged over the printers, so a printer with few
        // jobs does not weigh as much as a busy one.
        out.verification_rate = verification_rate_of(out.counts);
        out.jobs_per_hour = static_cast<double>(out.jobs_last_hour);
        const std::string key_text = key.value_or("");
        out.unverified_streak = engine.unverified_streak(key_text);
        // A streak may be held under the line or under a printer's id. The largest counts, not the
        // sum: 1 on the line and 3 on a printer give 3.
        for (const auto& p : out.printers)
            out.unverified_streak = std::max(out.unverified_streak, engine.unverified_streak(p.id));
        out.status = line_status(out);
        out.pending = engine.pending_on_line(key);
        if (const auto it = unexpected.find(key_text); it != unexpected.end()) out.unexpected_scans = it->second;
        for (const auto& s : scanners)
            if (s.line == key) out.scanners.push_back(s);
        board.lines.push_back(std::move(out));
    }
    board.generated_at = printer::job_log_time(now);
    return board;
}

}  // namespace kelm::assurance
