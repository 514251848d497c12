// The line board: the live picture of every production line for a screen
// beside it. Per printer its state, the context of its last good job, its
// last code and the counts of the running shift (outside every shift, of the
// local day); per line the sums, the read-backs still awaited, the streak and
// the unexpected scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/report_zone.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::assurance {

struct BoardWindow {
    // The running shift's name, or "day".
    std::string name;
    core::Instant from;  // inclusive
    core::Instant to;    // exclusive
    bool operator==(const BoardWindow&) const = default;
};

struct BoardPrinter {
    std::optional<double> verification_rate;
    std::string id;
    // Empty when the configuration gives none.
    std::string protocol;
    // "disabled", "unknown", "up", "fault" or "down".
    std::string state;
    std::optional<std::string> name, since, fault, verify;
    // Of the newest job with status "ok".
    std::optional<std::string> message, order, batch, lot, product;
    // Of the newest job with status "ok" and a code.
    std::optional<std::string> last_code, last_code_at, last_code_verify;
    // Of the newest job.
    std::optional<std::string> last_job_at, last_job_status;
    printer::JobCounts counts;
    std::uint64_t jobs_last_hour = 0;
    bool enabled = true;
    bool connected = false;
    printer::driver::ConfirmLevel confirms = printer::driver::ConfirmLevel::none;
};

struct BoardLine {
    std::optional<double> verification_rate;
    std::vector<BoardPrinter> printers;
    std::vector<ScannerState> scanners;
    // Absent: the printers without a line.
    std::optional<std::string> line;
    // "down", "alarm", "warning" or "ok".
    std::string status;
    printer::JobCounts counts;
    std::uint64_t jobs_last_hour = 0;
    double jobs_per_hour = 0.0;
    // Read-backs the engine still waits for (its own count).
    std::uint64_t pending = 0;
    std::uint64_t unexpected_scans = 0;
    std::uint32_t unverified_streak = 0;
};

struct LineBoard {
    std::string generated_at;
    BoardWindow window;
    std::vector<BoardLine> lines;
};

// The shift of yesterday or today that holds `now` (first match in
// configuration order), else the local day. Shifts whose bounds do not read
// are passed over.
BoardWindow board_window(const AssuranceConfig& settings, const core::Instant& now);

// Blocking. `printers` is the registry's snapshot in id order; with `line`
// only printers configured on it (and their jobs on it) are counted.
Result<LineBoard> build_line_board(const AssuranceEngine& engine, const std::vector<printer::PrinterSnapshot>& printers,
                                   const std::optional<std::string>& line, const core::Instant& now);

}  // namespace kelm::assurance
