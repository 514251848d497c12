#include "assurance/engine/line_report.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "assurance/round_percent.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"

namespace kelm::assurance {

namespace {

using printer::PrinterEvent;
using Params = std::vector<std::variant<std::string, std::int64_t>>;

// Milliseconds since the epoch, the resolution the job log stores.
std::int64_t millis_of(const core::Instant& t) {
    return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

// Over the elapsed part of the window; 100.0 before a whole second passed.
double availability_of(std::int64_t elapsed_secs, std::int64_t down_secs) {
    if (elapsed_secs < 1) return 100.0;
    const double ratio = static_cast<double>(down_secs) / static_cast<double>(elapsed_secs);
    return round_one_decimal(std::clamp((1.0 - ratio) * 100.0, 0.0, 100.0));
}

struct Span {
    std::int64_t start, end;
};

struct Downtime {
    std::int64_t down_ms = 0, fault_ms = 0;
};

// Walks the events from S to E; the state starts "up" and only "down" and
// "fault" count against the printer.
Downtime downtime_of(const std::vector<PrinterEvent>& events, std::int64_t s, std::int64_t e,
                     std::vector<Span>& line_spans) {
    Downtime out;
    if (s >= e) return out;
    std::string state = "up";
    std::int64_t cursor = s;
    auto close = [&](std::int64_t until) {
        if (cursor >= until) return;
        if (state == "down")
            out.down_ms += until - cursor;
        else if (state == "fault")
            out.fault_ms += until - cursor;
        else
            return;
        line_spans.push_back({cursor, until});
    };
    for (const auto& event : events) {
        const auto read = core::parse_rfc3339_strict(event.ts);
        const std::int64_t at = std::clamp(read ? millis_of(*read) : s, s, e);
        close(at);
        state = event.state;
        cursor = at;
    }
    close(e);
    return out;
}

std::int64_t union_ms(std::vector<Span> spans) {
    std::ranges::sort(
        spans, [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::int64_t total = 0;
    std::optional<Span> run;
    for (const auto& span : spans) {
        if (run && span.start <= run->end) {
            run->end = std::max(run->end, span.end);
            continue;
        }
        if (run) total += run->end - run->start;
        run = span;
    }
    if (run) total += run->end - run->start;
    return total;
}

constexpr std::string_view kLinePrinters =
    "SELECT printer_id FROM printer_jobs WHERE line = ?1 AND ts >= ?2 AND ts < ?3\n"
    "UNION SELECT printer_id FROM printer_events WHERE line = ?1 AND ts >= ?2 AND ts < ?3 ORDER BY 1";
constexpr std::string_view kEventBefore =
    "SELECT id, ts, printer_id, line, state, reason FROM printer_events WHERE printer_id = ?1 AND ts < ?2 "
    "ORDER BY id DESC LIMIT 1";
constexpr std::string_view kEventsWithin =
    "SELECT id, ts, printer_id, line, state, reason FROM printer_events WHERE printer_id = ?1 AND ts >= ?2 "
    "AND ts < ?3 ORDER BY id";

Result<std::vector<std::string>> line_printers(printer::JobLog& job_log, const std::string& line,
                                               const std::string& from, const std::string& to) {
    auto held = job_log.hold();
    auto s = held.cached(kLinePrinters);
    if (!s) return fail(std::move(s.error()));
    (*s)->bind(1, line).bind(2, from).bind(3, to);
    std::vector<std::string> out;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        out.push_back((*s)->text(0));
    }
}

// The last event before the window, then those within it in id order.
Result<std::vector<PrinterEvent>> printer_events_of(const db::Lock& held, const std::string& printer_id,
                                                    const std::string& from, const std::string& to) {
    std::vector<PrinterEvent> out;
    auto before = printer::query_printer_events(held, kEventBefore, Params{printer_id, from});
    if (before)
        out.push_back(std::move(*before));
    else if (!printer::is_no_printer_event(before.error()))
        return fail(std::move(before.error()));
    auto s = held.cached(kEventsWithin);
    if (!s) return fail(std::move(s.error()));
    (*s)->bind(1, printer_id).bind(2, from).bind(3, to);
    for (;;) {
        auto row = (*s)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        auto event = printer::read_printer_event(**s);
        if (!event) return fail(std::move(event.error()));
        out.push_back(std::move(*event));
    }
}

using LineTable = std::map<std::optional<std::string>, std::map<std::string, JobCounts>>;

Result<ReportWindow> build_window(printer::JobLog& job_log, const ReportWindowSpec& spec,
                                  const std::vector<printer::LinePrinters>& configured,
                                  const std::optional<std::string>& line_filter, const core::Instant& now) {
    ReportWindow out;
    out.name = spec.name;
    out.from = printer::job_log_time(spec.from);
    out.to = printer::job_log_time(spec.to);
    out.open = now < spec.to;
    const core::Instant effective_end = std::min(spec.to, now);
    const std::int64_t s_ms = millis_of(spec.from);
    const std::int64_t e_ms = millis_of(effective_end);
    // Truncated toward zero; below 1 for a window still to come.
    const std::int64_t elapsed = (e_ms - s_ms) / 1000;

    auto rows = job_log.counts_by_printer(line_filter, out.from, out.to);
    if (!rows) return fail(std::move(rows.error()));
    LineTable table;
    for (const auto& row : *rows) add_job_counts(table[row.line][row.printer_id], row.counts);
    for (const auto& [line, printers] : configured) {
        if (line_filter && line != *line_filter) continue;
        auto& on_line = table[line];
        for (const auto& id : printers) on_line.try_emplace(id);
    }

    for (auto& [line, printers] : table) {
        if (line) {
            auto seen = line_printers(job_log, *line, out.from, out.to);
            if (!seen) return fail(std::move(seen.error()));
            for (const auto& id : *seen) printers.try_emplace(id);
        }
        ReportLine report_line;
        report_line.line = line;
        std::vector<Span> spans;
        {
            auto held = job_log.hold();
            for (const auto& [id, counts] : printers) {
                auto events = printer_events_of(held, id, out.from, out.to);
                if (!events) return fail(std::move(events.error()));
                const auto down = downtime_of(*events, s_ms, e_ms, spans);
                ReportPrinter p;
                p.printer_id = id;
                p.counts = counts;
                p.verification_rate = verification_rate_of(counts);
                p.down_secs = down.down_ms / 1000;
                p.fault_secs = down.fault_ms / 1000;
                p.downtime_secs = p.down_secs + p.fault_secs;
                p.availability_pct = availability_of(elapsed, p.downtime_secs);
                add_job_counts(report_line.counts, counts);
                report_line.downtime_secs += p.downtime_secs;
                report_line.printers.push_back(std::move(p));
            }
        }
        const auto& c = report_line.counts;
        report_line.verification_rate = verification_rate_of(c);
        report_line.failure_rate_pct =
            c.jobs == 0 ? 0.0 : round_one_decimal(static_cast<double>(c.failed) * 100.0 / static_cast<double>(c.jobs));
        report_line.line_downtime_secs = union_ms(std::move(spans)) / 1000;
        report_line.availability_pct = availability_of(elapsed, report_line.line_downtime_secs);
        add_job_counts(out.totals, c);
        out.lines.push_back(std::move(report_line));
    }
    return out;
}

}  // namespace

void add_job_counts(JobCounts& into, const JobCounts& c) {
    into.jobs += c.jobs;
    into.ok += c.ok;
    into.failed += c.failed;
    into.verified += c.verified;
    into.unverified += c.unverified;
    into.pending += c.pending;
}

std::optional<double> verification_rate_of(const JobCounts& counts) {
    const auto judged = counts.verified + counts.unverified;
    if (judged == 0) return std::nullopt;
    return static_cast<double>(counts.verified) / static_cast<double>(judged);
}

Result<LineReport> build_line_report(printer::JobLog& job_log, const std::string& timezone, date::year_month_day day,
                                     const std::vector<ReportWindowSpec>& windows,
                                     const std::vector<printer::LinePrinters>& configured,
                                     const std::optional<std::string>& line_filter, const core::Instant& now) {
    LineReport out;
    for (const auto& spec : windows) {
        auto window = build_window(job_log, spec, configured, line_filter, now);
        if (!window) return fail(std::move(window.error()));
        out.windows.push_back(std::move(*window));
    }
    out.day = date::format("%F", date::sys_days(day));
    out.timezone = timezone;
    out.generated_at = printer::job_log_time(now);
    return out;
}

}  // namespace kelm::assurance
