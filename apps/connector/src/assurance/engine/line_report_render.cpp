/*
 * Renders a finished line report as CSV or as one HTML page with its styles inline. Both walk the
 * windows, lines and printers in the order the report holds them and put a line's total after its
 * printers. No figure is worked out anew, only formatted: the page rounds percentages to one
 * decimal and shows durations as H:MM:SS, while the CSV keeps plain seconds and the availability
 * as stored. Names are escaped for the format they go into.
 */
#include "assurance/engine/line_report_render.hpp"

#include <fmt/format.h>

#include "assurance/round_percent.hpp"
#include "core/csv_field.hpp"
#include "xml/xml_value.hpp"

namespace kelm::assurance {

namespace {

using xml::xml_escape;

// Begins by closing the title element and ends by opening the h1, so it only fits between two
// copies of the title text, as line_report_html() places it.
constexpr std::string_view kReportHead =
    "</title><style>body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#111}h1{font-size:20px;margin:0 0 4px}"
    "h2{font-size:16px;margin:24px 0 6px}.meta{color:#555;margin-bottom:12px}"
    "table{border-collapse:collapse;width:100%;margin-bottom:8px}"
    "th,td{border:1px solid #ccc;padding:4px 8px;text-align:right}th:first-child,td:first-child{text-align:left}"
    "th{background:#f1f1f1}tr.line td{font-weight:600;background:#fafafa}.bad{color:#b00020;font-weight:600}"
    "@media print{body{margin:8mm}h2{break-after:avoid}table{break-inside:avoid}}</style></head><body><h1>";

constexpr std::string_view kReportTitle = "Line shift report";

// One decimal, half away from zero.
std::string one_decimal(double value) {
    // Rounding comes first because fmt sends exact ties to the even digit: 6.25 alone would print
    // as 6.2, but rounded first it prints as 6.3.
    return fmt::format("{:.1f}", round_one_decimal(value));
}

// The rate is a fraction, so 2/3 becomes 66.7. Without a rate the CSV cell stays empty rather than
// showing 0.
std::string rate_pct(const std::optional<double>& rate) {
    return rate ? one_decimal(*rate * 100.0) : std::string();
}

// As rate_pct(), with the percent sign the page needs, which an absent rate must not leave
// standing alone.
std::string verification_text(const std::optional<double>& rate) {
    return rate ? one_decimal(*rate * 100.0) + "%" : std::string();
}

}  // namespace

// 3725 gives 3725 / 3600 = 1 hour, 125 / 60 = 2 minutes and 5 seconds, so "1:02:05". Hours never
// roll over into days. Expects seconds of 0 or more, since a negative remainder would put a sign
// in each part.
std::string report_duration(std::int64_t s) {
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

// The arguments must keep the order of the 18 columns in kLineReportCsvHeader. A swap would still
// compile and put figures under the wrong heading.
std::string line_report_csv_row(const ReportWindow& window, const std::optional<std::string>& line,
                                std::string_view printer, const JobCounts& c, const ReportCsvFigures& f) {
    return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\r\n", core::csv_field(window.name),
                       window.from, window.to, core::csv_field(line ? std::string_view(*line) : "(no line)"),
                       core::csv_field(printer), c.jobs, c.ok, c.failed, c.verified, c.unverified, c.pending,
                       rate_pct(f.verification_rate), f.failure_rate_pct, f.down_seconds, f.fault_seconds,
                       f.downtime_seconds, f.line_downtime_seconds, f.availability_pct);
}

std::string line_report_csv(const LineReport& report) {
    std::string out(kLineReportCsvHeader);
    for (const auto& window : report.windows) {
        for (const auto& line : window.lines) {
            for (const auto& p : line.printers) {
                // The failure rate and the line downtime are not set here, since a printer has
                // neither; their empty strings become empty cells that keep the columns aligned.
                out += line_report_csv_row(window, line.line, p.printer_id, p.counts,
                                           {.verification_rate = p.verification_rate,
                                            .down_seconds = std::to_string(p.down_secs),
                                            .fault_seconds = std::to_string(p.fault_secs),
                                            .downtime_seconds = p.downtime_secs,
                                            .availability_pct = p.availability_pct});
            }
            // "(line)" in the printer column marks the total, so a reader can leave it out when
            // adding up printer rows. Down and fault seconds stay empty because a line only holds
            // their combined downtime.
            out += line_report_csv_row(window, line.line, "(line)", line.counts,
                                       {.verification_rate = line.verification_rate,
                                        .failure_rate_pct = one_decimal(line.failure_rate_pct),
                                        .downtime_seconds = line.downtime_secs,
                                        .line_downtime_seconds = std::to_string(line.line_downtime_secs),
                                        .availability_pct = line.availability_pct});
        }
    }
    return out;
}

std::string line_report_html(const LineReport& report) {
    const std::string title = xml_escape(kReportTitle);
    std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + std::string(kReportHead) +
                      title + "</h1><div class=\"meta\">Day " + xml_escape(report.day) + " (" +
                      xml_escape(report.timezone) + ") &middot; generated " + xml_escape(report.generated_at) +
                      "</div>";
    for (const auto& window : report.windows) {
        out += "<h2>" + xml_escape(window.name) + " <small>" + xml_escape(window.from) + " &ndash; " +
               xml_escape(window.to) + (window.open ? " (in progress)" : "") + "</small></h2>";
        // Leaves before the table is opened, as the closing tag at the end of the loop body is
        // then skipped too.
        if (window.lines.empty()) {
            out += "<p>No jobs and no configured printers.</p>";
            continue;
        }
        out +=
            "<table><tr><th>Line / printer</th><th>Jobs</th><th>Failed</th><th>Verified</th><th>Unverified</th>"
            "<th>Pending</th><th>Verification</th><th>Downtime</th><th>Availability</th></tr>";
        for (const auto& line : window.lines) {
            for (const auto& p : line.printers) {
                const auto& c = p.counts;
                // The failed and unverified cells take two arguments each, first the class
                // attribute or nothing, then the count, so only counts above 0 are highlighted.
                out += fmt::format(
                    "<tr><td>&nbsp;&nbsp;{}</td><td>{}</td><td{}>{}</td><td>{}</td><td{}>{}</td><td>{}</td><td>{}</td>"
                    "<td>{}</td><td>{}%</td></tr>",
                    xml_escape(p.printer_id), c.jobs, c.failed > 0 ? " class=\"bad\"" : "", c.failed, c.verified,
                    c.unverified > 0 ? " class=\"bad\"" : "", c.unverified, c.pending,
                    verification_text(p.verification_rate), report_duration(p.downtime_secs),
                    one_decimal(p.availability_pct));
            }
            const auto& c = line.counts;
            out += fmt::format(
                "<tr class=\"line\"><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                "<td>{} (line {})</td><td>{}%</td></tr>",
                line.line ? xml_escape(*line.line) : std::string("(no line)"), c.jobs, c.failed, c.verified,
                c.unverified, c.pending, verification_text(line.verification_rate),
                report_duration(line.downtime_secs), report_duration(line.line_downtime_secs),
                one_decimal(line.availability_pct));
        }
        out += "</table>";
    }
    out += "</body></html>";
    return out;
}

}  // namespace kelm::assurance
