#include "assurance/engine/line_board_json.hpp"

#include <cmath>

namespace kelm::assurance {

namespace {

using nlohmann::json;

json board_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

json board_number(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

void board_counts(json& out, const printer::JobCounts& c, bool with_pending) {
    out["jobs"] = c.jobs;
    out["ok"] = c.ok;
    out["failed"] = c.failed;
    out["verified"] = c.verified;
    out["unverified"] = c.unverified;
    if (with_pending) out["pending"] = c.pending;
}

json board_line_json(const BoardLine& line) {
    json out = json::object();
    board_counts(out, line.counts, false);
    out["jobs_last_hour"] = line.jobs_last_hour;
    out["jobs_per_hour"] = board_number(line.jobs_per_hour);
    out["line"] = board_text(line.line);
    out["pending"] = line.pending;
    json printers = json::array();
    for (const auto& p : line.printers) printers.push_back(line_status_to_json(p));
    out["printers"] = std::move(printers);
    out["scanners"] = scanner_states_to_json(line.scanners);
    out["status"] = line.status;
    out["unexpected_scans"] = line.unexpected_scans;
    out["unverified_streak"] = line.unverified_streak;
    out["verification_rate"] = board_number(line.verification_rate);
    return out;
}

}  // namespace

json line_board_to_json(const LineBoard& board) {
    json lines = json::array();
    for (const auto& line : board.lines) lines.push_back(board_line_json(line));
    json out = json::object();
    out["generated_at"] = board.generated_at;
    out["lines"] = std::move(lines);
    out["window"] = board_window_to_json(board.window);
    return out;
}

json board_window_to_json(const BoardWindow& window) {
    return json{
        {"from", core::format_rfc3339(window.from)}, {"name", window.name}, {"to", core::format_rfc3339(window.to)}};
}

json line_status_to_json(const BoardPrinter& p) {
    json out = json::object();
    out["batch"] = board_text(p.batch);
    printer::serialize_confirm_level(p.confirms, out);
    out["connected"] = p.connected;
    out["enabled"] = p.enabled;
    out["fault"] = board_text(p.fault);
    out["id"] = p.id;
    board_counts(out, p.counts, true);
    out["jobs_last_hour"] = p.jobs_last_hour;
    out["last_code"] = board_text(p.last_code);
    out["last_code_at"] = board_text(p.last_code_at);
    out["last_code_verify"] = board_text(p.last_code_verify);
    out["last_job_at"] = board_text(p.last_job_at);
    out["last_job_status"] = board_text(p.last_job_status);
    out["lot"] = board_text(p.lot);
    out["message"] = board_text(p.message);
    out["name"] = board_text(p.name);
    out["order"] = board_text(p.order);
    out["product"] = board_text(p.product);
    out["protocol"] = p.protocol;
    out["since"] = board_text(p.since);
    out["state"] = p.state;
    out["verification_rate"] = board_number(p.verification_rate);
    out["verify"] = board_text(p.verify);
    return out;
}

json scanner_states_to_json(const std::vector<ScannerState>& scanners) {
    json out = json::array();
    for (const auto& s : scanners)
        out.push_back({{"connected", s.connected},
                       {"error", board_text(s.error)},
                       {"id", s.id},
                       {"last_at", board_text(s.last_at)},
                       {"last_code", board_text(s.last_code)},
                       {"line", board_text(s.line)},
                       {"printer", board_text(s.printer)},
                       {"reads", s.reads}});
    return out;
}

json shifts_to_json(const std::vector<ShiftConfig>& shifts) {
    json out = json::array();
    for (const auto& s : shifts) out.push_back({{"end", s.end}, {"name", s.name}, {"start", s.start}});
    return out;
}

}  // namespace kelm::assurance
