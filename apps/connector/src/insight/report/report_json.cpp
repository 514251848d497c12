/*
 * Writes a MonthlyReport as one JSON object by appending to a string in a single forward pass. The
 * member helpers pair a key with the writer call for its type, write_row uses them for one flow or
 * system, and serialize_monthly_report strings everything together. The order of the calls is the
 * order of the output, each key must be followed at once by its value, and each begin needs its
 * matching end. ReportJson.FieldOrderNullsAndTargets compares the result exactly, so moving a call
 * changes the format.
 */
#include "insight/report/report_json.hpp"

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "insight/sla/sla_json.hpp"

namespace kelm::insight {
namespace {

using core::JsonWriter;

void member(JsonWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}
void member_u64(JsonWriter& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.u64(value);
}
void member_i64(JsonWriter& w, std::string_view key, std::int64_t value) {
    w.key(key);
    w.i64(value);
}
// The writer's float rule already spells NaN and the infinities as null.
void member_f64(JsonWriter& w, std::string_view key, double value) {
    w.key(key);
    w.f64(value);
}

// Flows and systems share this shape, so both arrays carry the same keys, even where target and
// met are null.
void write_row(JsonWriter& w, const ReportRow& row) {
    w.begin_object();
    member(w, "key", row.key);
    member(w, "name", row.name);
    member(w, "kind", row.kind);
    member_u64(w, "requests", row.requests);
    member_u64(w, "errors", row.errors);
    member_u64(w, "retries", row.retries);
    member_f64(w, "availability", row.availability);
    member_f64(w, "avg_ms", row.avg_ms);
    member_f64(w, "p50_ms", row.p50_ms);
    member_f64(w, "p95_ms", row.p95_ms);
    member_f64(w, "p99_ms", row.p99_ms);
    member_f64(w, "max_ms", row.max_ms);
    w.key("target");
    // The target goes out as stored: a success rate of 0.995 stays 0.995 here, whereas the CSV and
    // the page show 99.5.
    w.value(sla_target_to_json(row.target));
    w.key("met");
    // met has three states; an unset optional becomes null, which keeps a row without a verdict
    // apart from one that missed its target.
    if (row.met)
        w.boolean(*row.met);
    else
        w.null();
    member_u64(w, "breaches", row.breaches);
    member_i64(w, "breach_minutes", row.breach_minutes);
    w.end_object();
}

}  // namespace

std::string serialize_monthly_report(const MonthlyReport& report) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    member(w, "month", report.month);
    member(w, "title", report.title);
    member(w, "timezone", report.timezone);
    member_i64(w, "from", report.from);
    member_i64(w, "to", report.to);
    member_i64(w, "generated_at", report.generated_at);
    w.key("partial");
    w.boolean(report.partial);

    // Totals are copied from the record, not summed from the arrays below. Their breaches and
    // incidents are counts, while the top-level keys of the same names hold arrays.
    const ReportTotals& t = report.totals;
    w.key("totals");
    w.begin_object();
    member_u64(w, "requests", t.requests);
    member_u64(w, "errors", t.errors);
    member_u64(w, "retries", t.retries);
    member_f64(w, "availability", t.availability);
    member_f64(w, "p95_ms", t.p95_ms);
    member_u64(w, "flows_with_target", t.flows_with_target);
    member_u64(w, "flows_met", t.flows_met);
    member_u64(w, "breaches", t.breaches);
    member_u64(w, "incidents", t.incidents);
    w.end_object();

    w.key("flows");
    w.begin_array();
    for (const auto& row : report.flows) write_row(w, row);
    w.end_array();
    w.key("systems");
    w.begin_array();
    for (const auto& row : report.systems) write_row(w, row);
    w.end_array();

    w.key("days");
    w.begin_array();
    for (const auto& day : report.days) {
        w.begin_object();
        member(w, "date", day.date);
        member_u64(w, "requests", day.requests);
        member_u64(w, "errors", day.errors);
        member_f64(w, "availability", day.availability);
        w.end_object();
    }
    w.end_array();

    w.key("breaches");
    w.begin_array();
    for (const auto& b : report.breaches) {
        w.begin_object();
        member(w, "flow", b.flow);
        member(w, "name", b.name);
        member(w, "metric", b.metric);
        member_i64(w, "opened_at", b.opened_at);
        w.key("closed_at");
        // A breach without a closing time keeps the key with null, so the object's shape does not
        // change.
        if (b.closed_at)
            w.i64(*b.closed_at);
        else
            w.null();
        member_i64(w, "minutes", b.minutes);
        member(w, "detail", b.detail);
        w.end_object();
    }
    w.end_array();

    w.key("incidents");
    w.begin_array();
    for (const auto& a : report.incidents) {
        w.begin_object();
        member_i64(w, "ts", a.ts);
        member(w, "severity", a.severity);
        member(w, "kind", a.kind);
        member(w, "title", a.title);
        member(w, "message", a.message);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace kelm::insight
