/*
 * Builds a line report into an ordered JSON tree, from the report down through its windows and
 * lines to the printers, and can write that tree out through the service's JSON writer. The order
 * in which members are assigned is the order in which they appear, so moving an assignment changes
 * the output. The text form walks the same tree as the JSON form, so a member added to the tree
 * shows up in both.
 */
#include "assurance/engine/line_report_json.hpp"

#include <cmath>

#include "core/json_writer.hpp"

namespace kelm::assurance {

namespace {

using Json = nlohmann::ordered_json;

// An absent value, NaN and infinity all become null, so a rate with nothing to measure is not
// mistaken for 0. Plain doubles convert to a filled optional and get the same check.
Json report_number(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// Writes into the caller's object at its current position: the counts lie flat among the members
// of a line or printer, but in an object of their own under a window's `totals`.
void report_counts(Json& out, const JobCounts& c) {
    out["jobs"] = c.jobs;
    out["ok"] = c.ok;
    out["failed"] = c.failed;
    out["verified"] = c.verified;
    out["unverified"] = c.unverified;
    out["pending"] = c.pending;
}

Json report_line_json(const ReportLine& line) {
    Json out = Json::object();
    // The key stays, with null, for the jobs without a line, which keeps that group apart from a
    // line whose name is an empty string.
    out["line"] = line.line ? Json(*line.line) : Json(nullptr);
    report_counts(out, line.counts);
    out["verification_rate"] = report_number(line.verification_rate);
    out["failure_rate_pct"] = report_number(line.failure_rate_pct);
    out["downtime_secs"] = line.downtime_secs;
    out["line_downtime_secs"] = line.line_downtime_secs;
    out["availability_pct"] = report_number(line.availability_pct);
    Json printers = Json::array();
    for (const auto& p : line.printers) printers.push_back(serialize_printer_stats(p));
    out["printers"] = std::move(printers);
    return out;
}

Json report_window_json(const ReportWindow& window) {
    Json out = Json::object();
    out["name"] = window.name;
    out["from"] = window.from;
    out["to"] = window.to;
    out["open"] = window.open;
    Json totals = Json::object();
    report_counts(totals, window.totals);
    out["totals"] = std::move(totals);
    Json lines = Json::array();
    for (const auto& line : window.lines) lines.push_back(report_line_json(line));
    out["lines"] = std::move(lines);
    return out;
}

// Walks the tree depth first and hands each value to the writer call for its type.
void write_ordered(core::JsonWriter& w, const Json& v) {
    if (v.is_object()) {
        w.begin_object();
        for (const auto& [k, item] : v.items()) {
            w.key(k);
            write_ordered(w, item);
        }
        w.end_object();
    } else if (v.is_array()) {
        w.begin_array();
        for (const auto& item : v) write_ordered(w, item);
        w.end_array();
    } else if (v.is_boolean()) {
        w.boolean(v.get<bool>());
    } else if (v.is_number_unsigned()) {
        // Must be tested before the signed case: is_number_integer() is true for unsigned values
        // too, and would send them through i64.
        w.u64(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        w.i64(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        w.f64(v.get<double>());
    } else if (v.is_string()) {
        w.string(v.get_ref<const std::string&>());
    } else {
        w.null();
    }
}

}  // namespace

std::string line_report_json_text(const LineReport& report) {
    std::string out;
    core::JsonWriter w(out);
    write_ordered(w, line_report_to_json(report));
    return out;
}

Json serialize_printer_stats(const ReportPrinter& p) {
    Json out = Json::object();
    out["printer_id"] = p.printer_id;
    report_counts(out, p.counts);
    out["verification_rate"] = report_number(p.verification_rate);
    out["down_secs"] = p.down_secs;
    out["fault_secs"] = p.fault_secs;
    out["downtime_secs"] = p.downtime_secs;
    out["availability_pct"] = report_number(p.availability_pct);
    return out;
}

Json line_report_to_json(const LineReport& report) {
    Json out = Json::object();
    out["day"] = report.day;
    out["timezone"] = report.timezone;
    out["generated_at"] = report.generated_at;
    Json windows = Json::array();
    for (const auto& w : report.windows) windows.push_back(report_window_json(w));
    out["windows"] = std::move(windows);
    return out;
}

}  // namespace kelm::assurance
