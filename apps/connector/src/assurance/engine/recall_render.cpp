/*
 * Renders a recall that has already been gathered as JSON text, CSV or an HTML page; it reads no
 * database and changes nothing. The JSON form streams through one JsonWriter, so the order of the
 * calls is the order of the fields. The CSV form puts its text cells through csv_field and the
 * HTML form its texts through xml_escape, with small helpers turning absent values into null or
 * empty text. The job writer, the CSV row and the HTML job table can each serve more than one list
 * or caller.
 */
#include "assurance/engine/recall_render.hpp"

#include <fmt/format.h>

#include "core/csv_field.hpp"
#include "core/json_writer.hpp"
#include "printer/joblog/job_log_json.hpp"
#include "xml/xml_value.hpp"

namespace kelm::assurance {

namespace {

using core::JsonWriter;

// Kept inside the page so that a saved or printed copy needs no other file. The class names meta,
// kpi and bad are used by the markup below and must change together with it.
constexpr std::string_view kRecallStyle =
    "body{font:13px/1.4 system-ui,sans-serif;margin:24px;color:#111}h1{font-size:20px;margin:0 0 4px}"
    "h2{font-size:15px;margin:20px 0 6px}.meta{color:#555;margin-bottom:10px}"
    "table{border-collapse:collapse;width:100%;margin-bottom:8px}"
    "th,td{border:1px solid #ccc;padding:3px 6px;text-align:left;vertical-align:top}th{background:#f1f1f1}"
    ".bad{color:#b00020;font-weight:600}.kpi span{display:inline-block;margin-right:18px}"
    "@media print{body{margin:8mm}tr{break-inside:avoid}h2{break-after:avoid}}";
using xml::xml_escape;

// Writes null instead of leaving the value out, because the caller has already written the key and
// a key needs a value.
void text_or_null(JsonWriter& w, const std::optional<std::string>& v) {
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

void texts(JsonWriter& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& t : list) w.string(t);
    w.end_array();
}

// Each key call must be followed by exactly one value, so absent fields still appear as null and
// each job object has the same keys. Moving a pair of calls changes the output order.
void write_job(JsonWriter& w, const RecallJob& entry) {
    const auto& j = entry.job;
    w.begin_object();
    w.key("id");
    w.i64(j.id);
    w.key("ts");
    w.string(j.ts);
    w.key("printer_id");
    w.string(j.printer_id);
    w.key("line");
    text_or_null(w, j.line);
    w.key("invocation_id");
    if (j.invocation_id) {
        w.i64(*j.invocation_id);
    } else {
        w.null();
    }
    w.key("source");
    w.string(j.source);
    w.key("order");
    text_or_null(w, j.order_ref);
    w.key("batch");
    text_or_null(w, j.batch);
    w.key("lot");
    text_or_null(w, j.lot);
    w.key("product");
    text_or_null(w, j.product);
    w.key("code");
    text_or_null(w, j.code);
    w.key("message");
    text_or_null(w, j.message);
    w.key("fields");
    w.value(j.fields);
    w.key("counter");
    text_or_null(w, j.counter);
    w.key("status");
    w.string(j.status);
    w.key("detail");
    w.string(j.detail);
    w.key("duration_ms");
    w.i64(j.duration_ms);
    w.key("confirmation");
    w.string(j.confirmation);
    w.key("verify_state");
    w.string(j.verify_state);
    w.key("verify_reason");
    text_or_null(w, j.verify_reason);
    w.key("verify_method");
    text_or_null(w, j.verify_method);
    w.key("verify_deadline");
    text_or_null(w, j.verify_deadline);
    w.key("verify_at");
    text_or_null(w, j.verify_at);
    w.key("scanned_code");
    text_or_null(w, j.scanned_code);
    w.key("printed");
    // Taken from the entry, not worked out here from the job, so it agrees with whatever the
    // recall counted as printed.
    w.boolean(entry.printed);
    w.end_object();
}

// An absent value becomes an empty cell, which keeps the columns after it in place.
std::string cell(const std::optional<std::string>& v) {
    return v ? core::csv_field(*v) : std::string();
}

std::string esc(const std::optional<std::string>& v) {
    return v ? xml_escape(*v) : std::string();
}

// Puts a separator in front of each text once there is some output, so "L1" and "L2" give "L1, L2"
// and an empty list gives an empty string. Nothing is escaped here; recall_html escapes the joined
// text.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& t : list) {
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

// Builds a whole table, header included, so an empty list still gives a valid table with headings
// and no rows.
std::string jobs_html_rows(const std::vector<RecallJob>& jobs) {
    std::string out =
        "<table><tr><th>Time</th><th>Line</th><th>Printer</th><th>Lot / batch</th><th>Product</th><th>Code</th>"
        "<th>Outcome</th><th>Verification</th></tr>";
    for (const auto& entry : jobs) {
        const auto& j = entry.job;
        const bool ok = j.status == "ok";
        // The lot wins when a job has both; the batch is shown only for a job without a lot.
        const auto lot_or_batch = j.lot ? j.lot : j.batch;
        // A good job shows how it was confirmed, such as "acked". A failed one shows status and
        // detail, such as "timeout: no reply".
        std::string outcome = ok ? j.confirmation : j.status + ": " + j.detail;
        std::string verification = j.verify_state;
        if (j.verify_reason) verification += " (" + *j.verify_reason + ")";
        // Outcome and verification are escaped here, after being put together, so each part is
        // escaped exactly once. The two "bad" marks are independent: a job with status "ok" can
        // still be marked as unverified.
        out += "<tr><td>" + xml_escape(j.ts) + "</td><td>" + esc(j.line) + "</td><td>" + xml_escape(j.printer_id) +
               "</td><td>" + esc(lot_or_batch) + "</td><td>" + esc(j.product) + "</td><td>" + esc(j.code) +
               "</td><td" + (ok ? "" : " class=\"bad\"") + ">" + xml_escape(outcome) + "</td><td" +
               (j.verify_state == "unverified" ? " class=\"bad\"" : "") + ">" + xml_escape(verification) +
               "</td></tr>";
    }
    out += "</table>";
    return out;
}

}  // namespace

// Starts from an explicit array so that no lots give [] and not null.
nlohmann::json lot_summaries_to_json(const std::vector<printer::LotSummary>& lots) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& lot : lots) out.push_back(printer::lot_summary_json(lot));
    return out;
}

void write_recall_jobs_json(JsonWriter& out, const std::vector<RecallJob>& jobs) {
    out.begin_array();
    for (const auto& job : jobs) write_job(out, job);
    out.end_array();
}

// The writer fills text as the calls are made, so text is complete only after the last end_object.
std::string recall_report_json_text(const LotRecall& r) {
    std::string text;
    JsonWriter w(text);
    w.begin_object();
    w.key("lot");
    w.string(r.key);
    w.key("generated_at");
    w.string(r.generated_at);
    const auto& s = r.summary;
    w.key("summary");
    w.begin_object();
    // The first std::pair fixes the element type, which lets the braced pairs after it go without
    // one. The list order is the order in the JSON.
    for (const auto& [name, value] : {std::pair{"jobs", s.jobs}, {"printed", s.printed}, {"failed", s.failed},
                                      {"verified", s.verified}, {"unverified", s.unverified},
                                      {"pending", s.pending}, {"codes", s.codes}}) {
        w.key(name);
        w.u64(value);
    }
    w.key("first_ts");
    text_or_null(w, s.first_ts);
    w.key("last_ts");
    text_or_null(w, s.last_ts);
    w.key("lines");
    texts(w, s.lines);
    w.key("products");
    texts(w, s.products);
    w.key("orders");
    texts(w, s.orders);
    w.key("truncated");
    w.boolean(s.truncated);
    w.end_object();
    w.key("printers");
    w.begin_array();
    for (const auto& p : r.printers) {
        w.begin_object();
        w.key("printer_id");
        w.string(p.printer_id);
        w.key("line");
        text_or_null(w, p.line);
        // A printer has fewer counts than the summary: verified, pending and codes are not given
        // per printer.
        for (const auto& [name, value] :
             {std::pair{"jobs", p.jobs}, {"printed", p.printed}, {"failed", p.failed}, {"unverified", p.unverified}}) {
            w.key(name);
            w.u64(value);
        }
        w.key("first_ts");
        w.string(p.first_ts);
        w.key("last_ts");
        w.string(p.last_ts);
        w.key("first_code");
        text_or_null(w, p.first_code);
        w.key("last_code");
        text_or_null(w, p.last_code);
        w.end_object();
    }
    w.end_array();
    w.key("failures");
    // Failures are written as full job objects, so a job that is in both lists appears twice in
    // the text.
    write_recall_jobs_json(w, r.failures);
    w.key("jobs");
    write_recall_jobs_json(w, r.jobs);
    w.end_object();
    return text;
}

// The cells must stay in the order of kRecallCsvHeader, 18 in both; nothing checks this at compile
// time, and a cell added to one only would shift the columns.
std::string recall_job_csv_row(const RecallJob& entry) {
    const auto& j = entry.job;
    // A job stored without field values reads back as an empty object.
    const bool no_fields = j.fields.is_null() || (j.fields.is_object() && j.fields.empty());
    const std::string cells[] = {
        core::csv_field(std::to_string(j.id)),
        core::csv_field(j.ts),
        cell(j.line),
        core::csv_field(j.printer_id),
        cell(j.order_ref),
        cell(j.batch),
        cell(j.lot),
        cell(j.product),
        cell(j.code),
        entry.printed ? "yes" : "no",
        core::csv_field(j.status),
        core::csv_field(j.detail),
        core::csv_field(j.confirmation),
        core::csv_field(j.verify_state),
        cell(j.verify_reason),
        cell(j.scanned_code),
        cell(j.message),
        no_fields ? std::string() : core::csv_field(core::to_json_text(j.fields)),
    };
    std::string out;
    for (const auto& c : cells) {
        // Finds the first cell by address, because cells can be empty or equal in text. This works
        // only while c is a reference: with a copy the addresses would differ and each row would
        // start with a comma.
        if (&c != &cells[0]) out += ',';
        out += c;
    }
    out += "\r\n";
    return out;
}

// The header and each row bring their own line end, so nothing is put between them.
std::string recall_csv(const std::vector<RecallJob>& jobs) {
    std::string out(kRecallCsvHeader);
    for (const auto& job : jobs) out += recall_job_csv_row(job);
    return out;
}

std::string recall_html(const LotRecall& r) {
    const auto& s = r.summary;
    // Escaped once and used for both the title and the heading.
    const std::string lot = xml_escape(r.key);
    std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Recall " + lot +
                      "</title><style>" + std::string(kRecallStyle) +
                      "</style></head><body><h1>Recall: " +
                      lot + "</h1>";
    out += "<div class=\"meta\">Generated " + xml_escape(r.generated_at);
    if (s.truncated) out += " &middot; <b>list cut at the export cap</b>";
    out += "</div>";
    // The numbers need no escaping. Failed and unverified turn "bad" only above zero; at zero the
    // class attribute stays but is empty.
    out += fmt::format(
        "<div class=\"kpi\"><span><b>{}</b> jobs</span><span><b>{}</b> printed</span><span><b>{}</b> distinct "
        "codes</span><span class=\"{}\"><b>{}</b> failed</span><span class=\"{}\"><b>{}</b> "
        "unverified</span><span><b>{}</b> verified</span></div>",
        s.jobs, s.printed, s.codes, s.failed > 0 ? "bad" : "", s.failed, s.unverified > 0 ? "bad" : "",
        s.unverified, s.verified);
    // A recall without jobs has no first or last time and shows a dash for each. The lists are
    // left empty instead.
    out += "<div class=\"meta\">" + xml_escape(s.first_ts.value_or("-")) + " &ndash; " +
           xml_escape(s.last_ts.value_or("-")) + " &middot; lines: " + xml_escape(joined(s.lines)) +
           " &middot; products: " + xml_escape(joined(s.products)) + " &middot; orders: " +
           xml_escape(joined(s.orders)) + "</div>";
    out +=
        "<h2>Printers</h2><table><tr><th>Printer</th><th>Line</th><th>Jobs</th><th>Printed</th><th>Failed</th>"
        "<th>Unverified</th><th>First</th><th>Last</th><th>Codes</th></tr>";
    for (const auto& p : r.printers) {
        // First and last code stand in one cell with an arrow between. When neither is known the
        // arrow stands alone.
        out += "<tr><td>" + xml_escape(p.printer_id) + "</td><td>" + esc(p.line) +
               fmt::format("</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>", p.jobs, p.printed, p.failed,
                           p.unverified) +
               xml_escape(p.first_ts) + "</td><td>" + xml_escape(p.last_ts) + "</td><td>" + esc(p.first_code) +
               " &rarr; " + esc(p.last_code) + "</td></tr>";
    }
    out += "</table>";
    // The failure section, heading included, is left out when there is nothing to list, while the
    // full job list is shown even when empty.
    if (!r.failures.empty()) out += "<h2>Failures and unverified codes</h2>" + jobs_html_rows(r.failures);
    out += "<h2>Every job</h2>" + jobs_html_rows(r.jobs);
    out += "</body></html>";
    return out;
}

}  // namespace kelm::assurance
