// The case routes that do more than read a page or act on one case: the CSV
// download, the digest preview and send, and opening cases from a report.
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/routes/cases.hpp"
#include "core/csv_field.hpp"
#include "core/instant.hpp"
#include "finance/digest/case_digest.hpp"
#include "finance/settings_holder.hpp"

namespace kelm::api::routes {
namespace {

namespace rs = ::kelm::pipeline::reconcile_store;

// Handed to the store as the list limit with offset 0, so a filter that matches 6000 cases exports
// the first 5000 in its sort order.
constexpr std::uint64_t kCsvCaseCap = 5000;
// The 19 names must stay in the order in which case_csv_line writes its cells, since nothing else
// ties the two together. The ledger column is filled from the case's `name`.
constexpr std::string_view kCaseCsvHeader =
    "id,ledger,day,kind,key,status,resolution,assignee,left_amount,right_amount,difference,amount,age_days,"
    "reference,dead_letter_id,trace_id,created_at,resolved_at,resolved_by\r\n";

// The store work of one export route; a thrown failure is the failed task's
// answer.
template <class F>
ApiReply with_case_store(F work) {
    // Both opening the store and running `work` sit inside the try, so a std::exception from
    // either becomes a reply. `work` gets a reference into the local `store`, so it must finish
    // with it before returning.
    try {
        auto store = rs::reconcile_store_slot().get();
        if (!store) return api_error(500, "case store: " + store.error().chain());
        return work(**store);
    } catch (const std::exception& e) {
        return task_failed_reply(e.what());
    }
}

std::string csv_optional_number(const std::optional<double>& v) {
    // An absent number leaves the cell empty, which keeps it distinct from a real zero, written as
    // "0".
    return v ? case_csv_number(*v) : std::string();
}

std::string csv_optional_id(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string();
}

std::string csv_optional_text(const std::optional<std::string>& v) {
    return v ? core::csv_field(*v) : std::string();
}

std::string case_csv_file_name(std::int64_t now_ms) {
    // The first ten characters of the timestamp are its date: 1709942400000 gives "2024-03-09",
    // and without the dashes the name is "cases-20240309.csv".
    std::string day = core::format_rfc3339_seconds(core::Instant::from_unix_millis(now_ms)).substr(0, 10);
    std::erase(day, '-');
    return "cases-" + day + ".csv";
}

}  // namespace

std::string case_csv_number(double v) {
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // tiniest need over 320 characters. 400 holds them with a sign. Given no precision, to_chars
    // picks the shortest text that reads back, so 1500.0 gives "1500" and 0.00001 gives "0.00001".
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    // to_chars writes no terminating zero, so the text is bounded by `end`.
    return std::string(buffer, end);
}

std::string case_csv_line(const rs::ReconCase& c) {
    std::string line = std::to_string(c.id);
    // The comma goes before each cell, so the id needs none and the row has no trailing one. Empty
    // text still adds its comma, which keeps later columns in place.
    const auto cell = [&line](std::string_view text) {
        line += ',';
        line += text;
    };
    // Free text goes through csv_field. Cells written directly, such as day, kind and status, must
    // not contain commas, quotes or line breaks.
    cell(core::csv_field(c.name));
    cell(c.day);
    cell(c.kind);
    cell(core::csv_field(c.key));
    cell(c.status);
    cell(c.resolution.value_or(""));
    cell(csv_optional_text(c.assignee));
    cell(csv_optional_number(c.left_amount));
    cell(csv_optional_number(c.right_amount));
    cell(csv_optional_number(c.difference));
    cell(case_csv_number(c.amount));
    cell(case_csv_number(c.age_days));
    cell(csv_optional_text(c.reference));
    cell(csv_optional_id(c.dead_letter_id));
    cell(csv_optional_id(c.trace_id));
    cell(c.created_at);
    cell(c.resolved_at.value_or(""));
    cell(csv_optional_text(c.resolved_by));
    return line;
}

http::Response CasesApi::export_csv(const CaseListQuery& query) {
    return export_csv(query, core::Instant::now().unix_millis());
}

http::Response CasesApi::export_csv(const CaseListQuery& query, std::int64_t now_ms) {
    // A bad query is answered here, before the store is opened.
    auto filter = case_filter_from_query(query);
    if (!filter) return to_response(filter.error());
    // with_case_store can only return an ApiReply, so the finished file leaves the lambda through
    // this variable. It stays empty on every failure.
    std::optional<http::Response> download;
    auto reply = with_case_store([&](rs::ReconcileStore& store) -> ApiReply {
        // The store's clock is pinned to `now_ms`, so whatever it derives from the current time
        // agrees with the date in the file name.
        auto cases =
            rs::CaseStore(store, [now_ms] { return now_ms; }).list(filter->first, filter->second, kCsvCaseCap, 0);
        if (!cases) return api_error(500, "case store: " + cases.error().chain());
        std::string body(kCaseCsvHeader);
        for (const auto& c : *cases) {
            body += case_csv_line(c);
            body += "\r\n";
        }
        download = csv_download_response("text/csv; charset=utf-8", case_csv_file_name(now_ms), std::move(body));
        // Only satisfies the return type; it is dropped because `download` is now set.
        return ApiReply{200, nullptr};
    });
    if (download) return std::move(*download);
    return to_response(reply);
}

ApiReply CasesApi::digest_preview() {
    return with_case_store([](rs::ReconcileStore& store) -> ApiReply {
        rs::CaseStore cases(store);
        auto digest = finance::build_case_digest(cases);
        if (!digest) return api_error(500, "case store: " + digest.error().chain());
        // Two layers: the outer one holds a store error, the inner one is empty when there is
        // nothing to report, which is a normal 200.
        if (!*digest) return ApiReply{200, {{"open", false}}};
        // Starting from an explicit array makes a digest without details send [] rather than null.
        // Each pair becomes a two-element array.
        nlohmann::json details = nlohmann::json::array();
        for (const auto& [label, value] : (*digest)->details) details.push_back({label, value});
        return ApiReply{200,
                        {{"details", std::move(details)},
                         {"message", (*digest)->message},
                         {"open", true},
                         {"title", (*digest)->title}}};
    });
}

ApiReply CasesApi::digest_send(const finance::DigestSender& send) {
    return with_case_store([&](rs::ReconcileStore& store) -> ApiReply {
        rs::CaseStore cases(store);
        auto sent = finance::send_case_digest(cases, send);
        if (!sent) return api_error(500, "case store: " + sent.error().chain());
        // An empty inner value means no digest was sent, and this is still a success.
        if (!*sent) return ApiReply{200, {{"ok", true}, {"reason", "no open cases"}, {"sent", false}}};
        return ApiReply{200, {{"ok", true}, {"result", std::move(**sent)}, {"sent", true}}};
    });
}

ApiReply CasesApi::from_report(std::int64_t id) {
    const bool auto_clear = finance::finance_settings().cases.auto_clear;
    return with_case_store([&](rs::ReconcileStore& store) -> ApiReply {
        auto report = store.get_report(id);
        if (!report) return api_error(500, "case store: " + report.error().chain());
        // A failed read is a 500 above; a read that finds no report is a 404, and no case is
        // touched.
        if (!*report) return api_error(404, "no such report");
        auto counts = rs::CaseStore(store).upsert_from_report(**report, {}, auto_clear);
        if (!counts) return api_error(500, "case store: " + counts.error().chain());
        return ApiReply{200,
                        {{"cleared", counts->cleared},
                         {"created", counts->created},
                         {"ok", true},
                         {"refreshed", counts->refreshed},
                         {"reopened", counts->reopened},
                         {"report_id", id}}};
    });
}

}  // namespace kelm::api::routes
