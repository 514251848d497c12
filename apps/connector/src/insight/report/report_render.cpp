/*
 * Formats a finished MonthlyReport for people, as CSV tables or as one HTML page; the bar widths
 * are the one figure worked out here. service_report_csv picks a part, turns its records into
 * string fields and sends them through csv_of to csv_line, where guarding and quoting happen.
 * service_report_html collects cells and passes them to html_table, which does not escape them, so
 * escaping belongs to whoever builds a cell. CSV times are in UTC, page times in the report's
 * zone.
 */
#include "insight/report/report_render.hpp"

#include <fmt/format.h>

#include "core/text_forms.hpp"
#include "dsl/dsl_number.hpp"
#include "insight/report/report_calendar.hpp"

namespace kelm::insight {
namespace {

std::string decimal(double v) {
    return dsl::dsl_number_text(v);
}

// Two fixed places for the page, so 99.5 reads 99.50 %; the CSV goes through decimal and keeps
// 99.5.
std::string pct2(double v) {
    return fmt::format("{:.2f} %", v);
}

std::string target_success_pct(double rate) {
    return decimal(rate <= 1 ? rate * 100.0 : rate);
}

std::string percentiles(const ReportRow& row) {
    return decimal(row.p50_ms) + " / " + decimal(row.p95_ms) + " / " + decimal(row.p99_ms);
}

// Nine fields in the order of the columns requests to max_ms, which the flows and systems headers
// share, so a change here must be made in both headers.
std::vector<std::string> figure_fields(const ReportRow& row) {
    return {std::to_string(row.requests), std::to_string(row.errors), std::to_string(row.retries),
            decimal(row.availability),    decimal(row.avg_ms),        decimal(row.p50_ms),
            decimal(row.p95_ms),          decimal(row.p99_ms),        decimal(row.max_ms)};
}

std::string csv_of(std::vector<std::string> header, const std::vector<std::vector<std::string>>& lines) {
    std::string out = csv_line(header);
    for (const auto& line : lines) out += csv_line(line);
    return out;
}

// The markup below uses these class names, and the test file holds its own copy of the text, so a
// style change has to be made in both.
constexpr std::string_view kStyle =
    "body{font:14px/1.45 system-ui,sans-serif;margin:2rem auto;max-width:1100px;color:#1a1a1a;padding:0 1rem}"
    "h1{font-size:1.6rem;margin:0}"
    "h2{font-size:1.1rem;margin:1.6rem 0 .4rem}"
    ".muted{color:#666}"
    "table{border-collapse:collapse;width:100%;font-size:13px}"
    "th,td{border-bottom:1px solid #ddd;padding:.3rem .5rem;text-align:left}"
    "th{background:#f4f4f4}"
    ".kpis{display:flex;gap:1rem;flex-wrap:wrap;margin:1rem 0}"
    ".kpis div{border:1px solid #ddd;border-radius:6px;padding:.6rem 1rem;min-width:110px}"
    ".kpis b{display:block;font-size:1.4rem}"
    ".kpis span{color:#666;font-size:12px}"
    ".ok{color:#0a7d33;font-weight:600}"
    ".bad{color:#b3261e;font-weight:600}"
    ".bar{display:inline-block;height:8px;background:#4a7bd0;border-radius:2px}";

// Inserts both arguments unescaped; the callers pass formatted numbers and fixed labels.
std::string tile(std::string_view value, std::string_view label) {
    return fmt::format("<div><b>{}</b><span>{}</span></div>", value, label);
}

}  // namespace

std::string csv_line(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) out += ',';
        std::string field = fields[i];
        // A spreadsheet may take a field with such an opening as a formula, and the apostrophe
        // marks it as text. It goes in before the quoting test and so lands inside the quotes:
        // -x,"y" comes out as "'-x,""y""".
        if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                               field[0] == '\t' || field[0] == '\r'))
            field.insert(field.begin(), '\'');
        if (field.find_first_of(",\"\n\r") == std::string::npos) {
            out += field;
            continue;
        }
        out += '"';
        for (const char c : field) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
    return out;
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again; a second call on the same text would do that. Both quote characters are covered, so the
// result also fits inside an attribute value.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string html_table(const std::vector<std::string_view>& headers, const std::vector<std::vector<std::string>>& rows,
                       std::string_view empty_sentence) {
    if (rows.empty()) return "<p class=\"muted\">" + html_escape(empty_sentence) + "</p>";
    std::string out = "<table><thead><tr>";
    for (const auto h : headers) out += "<th>" + html_escape(h) + "</th>";
    out += "</tr></thead><tbody>";
    for (const auto& row : rows) {
        out += "<tr>";
        // Cells may hold markup of their own, such as the SLA mark or the volume bar, which
        // escaping here would turn into visible text.
        for (const auto& cell : row) out += "<td>" + cell + "</td>";
        out += "</tr>";
    }
    out += "</tbody></table>";
    return out;
}

std::string group_thousands(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the count of digits left is a multiple of three: 1234567 gets one
        // before index 1, with 6 left, and one before index 4, with 3 left. The i != 0 test keeps
        // 999 from starting with a comma.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Seconds are dropped, not rounded: 10:00:30 UTC in March's first days shows as 11:00 in Berlin.
std::string format_local_minute(std::int64_t ms, std::string_view zone_name) {
    LocalTime t;
    if (!local_time_of(zone_or_utc(zone_name), ms, t)) return {};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
}

// Gives eight cells for a flow and seven for a system, which must match the two header lists in
// service_report_html. The cells are ready for html_table: names are escaped, the mark's span is
// left as markup.
std::vector<std::string> report_row_cells(const ReportRow& row, bool flow_row) {
    if (!flow_row) {
        return {html_escape(row.name),        html_escape(row.kind),        group_thousands(row.requests),
                group_thousands(row.errors),  group_thousands(row.retries), pct2(row.availability),
                percentiles(row)};
    }
    std::string target = "-";
    // A target that sets neither of these two limits shows a dash, just like no target. With both
    // set, 0.995 and 800 read "99.5 % ok, p95 ≤ 800 ms".
    if (row.target && (row.target->success_rate || row.target->latency_p95_ms)) {
        std::string text;
        if (row.target->success_rate) text = target_success_pct(*row.target->success_rate) + " % ok";
        if (row.target->latency_p95_ms) {
            if (!text.empty()) text += ", ";
            text += "p95 \u2264 " + decimal(*row.target->latency_p95_ms) + " ms";
        }
        target = html_escape(text);
    }
    std::string mark = "-";
    if (row.met) mark = *row.met ? "<span class=\"ok\">met</span>" : "<span class=\"bad\">missed</span>";
    return {html_escape(row.name),       group_thousands(row.requests), group_thousands(row.errors),
            group_thousands(row.retries), pct2(row.availability),       percentiles(row),
            std::move(target),            std::move(mark)};
}

// Part names match exactly, case included. The error text and kReportCsvParts repeat the names
// tested here, so a new part has to be added in all three places.
Result<std::string> service_report_csv(const MonthlyReport& report, std::string_view part) {
    std::vector<std::vector<std::string>> lines;
    if (part == "flows") {
        for (const auto& row : report.flows) {
            std::vector<std::string> line{row.key, row.name};
            for (auto& f : figure_fields(row)) line.push_back(std::move(f));
            // An absent limit leaves an empty field, so the columns after it do not shift. The p95
            // limit comes before the success rate here, the reverse of the page's target cell.
            line.push_back(row.target && row.target->latency_p95_ms ? decimal(*row.target->latency_p95_ms) : "");
            line.push_back(row.target && row.target->success_rate ? target_success_pct(*row.target->success_rate) : "");
            line.push_back(row.met ? (*row.met ? "yes" : "no") : "");
            line.push_back(std::to_string(row.breaches));
            line.push_back(std::to_string(row.breach_minutes));
            lines.push_back(std::move(line));
        }
        return csv_of({"flow_id", "flow", "requests", "errors", "retries", "availability_pct", "avg_ms", "p50_ms",
                       "p95_ms", "p99_ms", "max_ms", "target_p95_ms", "target_success_pct", "sla_met", "breaches",
                       "breach_minutes"},
                      lines);
    }
    if (part == "systems") {
        for (const auto& row : report.systems) {
            std::vector<std::string> line{row.key, row.kind};
            for (auto& f : figure_fields(row)) line.push_back(std::move(f));
            lines.push_back(std::move(line));
        }
        return csv_of({"system", "kind", "requests", "errors", "retries", "availability_pct", "avg_ms", "p50_ms",
                       "p95_ms", "p99_ms", "max_ms"},
                      lines);
    }
    if (part == "daily") {
        for (const auto& day : report.days)
            lines.push_back({day.date, std::to_string(day.requests), std::to_string(day.errors), decimal(day.availability)});
        return csv_of({"date", "requests", "errors", "availability_pct"}, lines);
    }
    if (part == "breaches") {
        // A breach without a closing time gets an empty closed_at, where the page says "still
        // open".
        for (const auto& b : report.breaches)
            lines.push_back({b.flow, b.name, b.metric, core::ms_to_rfc3339(b.opened_at),
                             b.closed_at ? core::ms_to_rfc3339(*b.closed_at) : "", std::to_string(b.minutes), b.detail});
        return csv_of({"flow_id", "flow", "metric", "opened_at", "closed_at", "minutes", "detail"}, lines);
    }
    if (part == "incidents") {
        for (const auto& a : report.incidents)
            lines.push_back({core::ms_to_rfc3339(a.ts), a.severity, a.kind, a.title, a.message});
        return csv_of({"time", "severity", "kind", "title", "message"}, lines);
    }
    return fail(fmt::format("part must be one of flows, systems, daily, breaches, incidents, not '{}'", part));
}

std::string service_report_html(const MonthlyReport& report) {
    // Title and month are escaped once here and reused in head and body. The zone stays raw
    // because format_local_minute needs the real name for its lookup, and is escaped where it is
    // printed.
    const std::string t = html_escape(report.title);
    const std::string m = html_escape(report.month);
    const std::string& zone = report.timezone;
    const ReportTotals& totals = report.totals;
    std::string out;
    out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + t + " - service report " + m +
           "</title><style>";
    out += kStyle;
    out += "</style></head><body><h1>" + t + "</h1><p class=\"muted\">Monthly service report " + m +
           " &middot; time zone " + html_escape(zone) + (report.partial ? " &middot; <b>month in progress</b>" : "") +
           " &middot; generated " + html_escape(format_local_minute(report.generated_at, zone)) + "</p>";

    out += "<div class=\"kpis\">";
    out += tile(pct2(totals.availability), "availability");
    out += tile(group_thousands(totals.requests), "runs");
    out += tile(group_thousands(totals.errors), "errors");
    out += tile(group_thousands(totals.retries), "retries");
    out += tile(decimal(totals.p95_ms) + " ms", "p95 latency");
    // Written without grouping, so 1234 breaches show as 1234, not 1,234; HtmlPageGolden fixes
    // this.
    out += tile(std::to_string(totals.breaches), "SLA breaches");
    out += "</div><p>";
    out += totals.flows_with_target != 0
               ? fmt::format("{} of {} flows with a target met it.", totals.flows_met, totals.flows_with_target)
               : std::string("No flow has an SLA target (set <code>sla</code> on a flow tab).");
    out += "</p>";

    std::vector<std::vector<std::string>> rows;
    for (const auto& row : report.flows) rows.push_back(report_row_cells(row, true));
    out += "<h2>Flows</h2>" + html_table({"Flow", "Runs", "Errors", "Retries", "Availability",
                                          "Latency p50 / p95 / p99 (ms)", "Target", "SLA"},
                                         rows, "No flow ran this month.");
    // The vector is reused for the next table and must be emptied first, or the earlier rows would
    // appear again under the new heading.
    rows.clear();
    for (const auto& row : report.systems) rows.push_back(report_row_cells(row, false));
    out += "<h2>External systems</h2>" +
           html_table({"System", "Kind", "Calls", "Errors", "Retries", "Availability", "Latency p50 / p95 / p99 (ms)"},
                      rows, "No external system was called this month.");
    rows.clear();
    for (const auto& b : report.breaches)
        rows.push_back({html_escape(b.name), html_escape(b.metric), html_escape(format_local_minute(b.opened_at, zone)),
                        b.closed_at ? html_escape(format_local_minute(*b.closed_at, zone)) : "still open",
                        std::to_string(b.minutes), html_escape(b.detail)});
    out += "<h2>SLA breaches</h2>" +
           html_table({"Flow", "Metric", "Opened", "Closed", "Minutes", "Detail"}, rows, "No SLA breach this month.");
    rows.clear();
    for (const auto& a : report.incidents)
        rows.push_back({html_escape(format_local_minute(a.ts, zone)), html_escape(a.severity), html_escape(a.kind),
                        html_escape(a.title), html_escape(a.message)});
    out += "<h2>Incidents (alerts raised)</h2>" +
           html_table({"Time", "Severity", "Kind", "Title", "Message"}, rows, "No alert was raised this month.");
    rows.clear();
    std::uint64_t busiest = 0;
    for (const auto& day : report.days) busiest = std::max(busiest, day.requests);
    // Prevents a division by zero when no day has a request; each width then comes out as 0.
    if (busiest == 0) busiest = 1;
    for (const auto& day : report.days) {
        // Scales to 200 px for the busiest day, rounding down: 100 requests against a peak of 200
        // give 100 px, and a day below a 200th of the peak gives 0. The product is taken in 128
        // bits because requests * 200 outgrows 64 bits from about 9.2e16 on.
        const auto width = static_cast<std::uint64_t>(
            static_cast<unsigned __int128>(day.requests) * 200 / busiest);
        rows.push_back({html_escape(day.date), group_thousands(day.requests), group_thousands(day.errors),
                        pct2(day.availability), fmt::format("<span class=\"bar\" style=\"width:{}px\"></span>", width)});
    }
    out += "<h2>Volume by day</h2>" +
           html_table({"Day", "Runs", "Errors", "Availability", ""}, rows, "No runs were recorded this month.");
    out += "<p class=\"muted\">Availability = successful runs / runs. Percentiles come from merged latency histograms "
           "(\u00b14.4 %). Totals count every source record once per flow; the system table counts each call to an "
           "external system.</p></body></html>";
    return out;
}

}  // namespace kelm::insight
