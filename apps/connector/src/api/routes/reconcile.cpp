/*
 * Answers read-only queries about stored reconcile reports and ledger entries. A request passes
 * from a mounted route to a reader that turns the query string or path id into typed values, then
 * to a ReconcileApi method that trims and checks them and asks the store. The store comes from a
 * slot looked up anew for each request, so nothing is cached here between calls. Bad input is
 * answered before the store is touched, store errors become 500s, and a report id that finds
 * nothing is a 404.
 */
#include "api/routes/reconcile.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"
#include "core/text.hpp"
#include "flow/reconcile/report_forms.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::api::routes {
namespace {

namespace rs = ::kelm::pipeline::reconcile_store;

// Used when the request gives no limit. A limit that was given goes to the store as it stands, and
// bounding it is left to the store.
constexpr std::uint64_t kDefaultReportPage = 50;
constexpr std::uint64_t kDefaultLedgerPage = 200;

// Blank text counts as no filter: "  " gives nullopt, while " even " gives "even". Callers can
// therefore test the result alone to learn whether a value was given.
std::optional<std::string> reconcile_text_filter(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = core::trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Two layers: the outer error is a ready 400 reply carrying the parser's message, and the inner
// optional is empty when there is no day to filter by. Check the outer one before moving the day
// out.
std::expected<std::optional<std::string>, ApiReply> reconcile_day_filter(const std::optional<std::string>& text) {
    auto day = rs::parse_day(text);
    if (!day) return std::unexpected(api_error(400, day.error().message));
    return std::move(*day);
}

// Sends the error's whole chain to the caller as the 500's message.
ApiReply reconcile_store_failure(const Error& e) {
    return api_error(500, e.chain());
}

// The slot's store (reconcile.db once start-up set it), then the work; a
// thrown failure is the failed task's answer.
template <class F>
ApiReply with_reconcile_store(F work) {
    // The try spans both the slot lookup and the work, so a throw from either becomes a reply.
    // Filters are parsed by the callers before this point and lie outside it.
    try {
        auto store = rs::reconcile_store_slot().get();
        if (!store) return reconcile_store_failure(store.error());
        // The first dereference opens the expected, the second the pointer it holds. The local
        // `store` stays in scope until the work returns, so the work must not keep the reference
        // it is given.
        return work(**store);
    } catch (const std::exception& e) {
        return task_failed_reply(e.what());
    }
}

// A key that is present with an empty value gives an empty string, not nullopt. Only the later
// trimming treats the two alike.
std::optional<std::string> reconcile_query_text(const QueryValues& values, std::string_view key) {
    const auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Appends to `out` without clearing it. "Kasir Ümit" becomes "Kasir__mit": the space gives one
// '_', the first byte of Ü (0xC3) gives another, and its second byte (0x9C) matches the
// continuation pattern and gives none.
void clean_into(std::string& out, std::string_view text) {
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || ch == '-' || ch == '.' ||
            ch == '_') {
            out += ch;
        } else if ((b & 0xC0U) != 0x80U) {
            // One '_' per character: the continuation bytes of a UTF-8
            // sequence add none.
            out += '_';
        }
    }
}

}  // namespace

std::expected<ReportsQuery, Refusal> read_reports_query(std::string_view raw_query) {
    auto values = read_query(raw_query, {"name", "day", "ok", "limit", "offset"});
    if (!values) return std::unexpected(std::move(values.error()));
    ReportsQuery q;
    q.name = reconcile_query_text(*values, "name");
    q.day = reconcile_query_text(*values, "day");
    if (const auto ok = reconcile_query_text(*values, "ok")) {
        // The match is exact, so "True" or "1" is refused too. An absent `ok` leaves the field
        // empty, which means both clean and failing reports.
        if (*ok != "true" && *ok != "false")
            return std::unexpected(text_response(
                400, "Failed to deserialize query string: ok: provided string was not `true` or `false`"));
        q.ok = *ok == "true";
    }
    // An absent limit stays empty here; the default is chosen in the handler, where the page size
    // of each route is known.
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    q.limit = *limit;
    auto offset = query_u64(*values, "offset");
    if (!offset) return std::unexpected(std::move(offset.error()));
    q.offset = *offset;
    return q;
}

// Serves both ledger routes, so a missing `ledger` is no error here. The entries handler is the
// one that insists on it.
std::expected<LedgerQuery, Refusal> read_ledger_query(std::string_view raw_query) {
    auto values = read_query(raw_query, {"ledger", "side", "day", "limit"});
    if (!values) return std::unexpected(std::move(values.error()));
    LedgerQuery q;
    q.ledger = reconcile_query_text(*values, "ledger");
    q.side = reconcile_query_text(*values, "side");
    q.day = reconcile_query_text(*values, "day");
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    q.limit = *limit;
    return q;
}

// Name "Bank vs ERP/May", day "2024-05-01" and id 17 give
// "reconcile-Bank_vs_ERP_May-2024-05-01-17.csv". Quotes, slashes and semicolons all turn into '_',
// so the result can stand inside a quoted header value.
std::string reconcile_csv_file_name(std::string_view name, std::string_view day, std::int64_t id) {
    std::string out = "reconcile-";
    clean_into(out, name);
    out += '-';
    // The day is whatever the flow wrote: cleaned like the name.
    clean_into(out, day);
    out += fmt::format("-{}.csv", id);
    return out;
}

ApiReply ReconcileApi::list_reports(const ReportsQuery& query) {
    auto day = reconcile_day_filter(query.day);
    if (!day) return std::move(day.error());
    const rs::ReportFilter filter{reconcile_text_filter(query.name), std::move(*day), query.ok};
    return with_reconcile_store([&](rs::ReconcileStore& store) -> ApiReply {
        const std::uint64_t offset = query.offset.value_or(0);
        // The offset is clamped before the cast, because a value such as 2^63 would otherwise turn
        // negative. Clamped, it is simply an offset far past the last report.
        const auto signed_offset = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX));
        auto page = store.query_reports(filter, query.limit.value_or(kDefaultReportPage), signed_offset);
        if (!page) return reconcile_store_failure(page.error());
        // The total uses the same filter but neither limit nor offset. With 251 matching reports
        // and offset 900, count is 0 and total is still 251.
        auto total = store.count_reports(filter);
        if (!total) return reconcile_store_failure(total.error());
        // Started as an explicit array so that an empty page is sent as [] and not as null.
        nlohmann::json items = nlohmann::json::array();
        for (const auto& r : *page) items.push_back(r.to_json());
        return ApiReply{200, {{"count", page->size()}, {"items", std::move(items)}, {"total", *total}}};
    });
}

ApiReply ReconcileApi::get_report(std::int64_t id) {
    return with_reconcile_store([&](rs::ReconcileStore& store) -> ApiReply {
        auto report = store.get_report(id);
        // A failed lookup and an absent report are different answers: the outer check is the 500,
        // the inner one the 404.
        if (!report) return reconcile_store_failure(report.error());
        if (!*report) return api_error(404, "report not found");
        return ApiReply{200, pipeline::reconcile::reconcile_report_to_json(**report)};
    });
}

http::Response ReconcileApi::report_csv(std::int64_t id) {
    // The wrapper can only return an ApiReply, so the finished CSV response leaves the lambda
    // through this variable. That works because the wrapper runs the lambda before it returns.
    std::optional<http::Response> download;
    auto reply = with_reconcile_store([&](rs::ReconcileStore& store) -> ApiReply {
        auto report = store.get_report(id);
        if (!report) return reconcile_store_failure(report.error());
        if (!*report) return api_error(404, "report not found");
        const auto& r = **report;
        download = csv_download_response("text/csv; charset=utf-8", reconcile_csv_file_name(r.name, r.day, id),
                                         pipeline::reconcile::reconcile_report_csv(r));
        // A placeholder to satisfy the return type; it is dropped because `download` is set by
        // now.
        return ApiReply{200, nullptr};
    });
    if (download) return std::move(*download);
    return to_response(reply);
}

// `query.side` is not read here: a tally lists the rows of both sides even when the request names
// one.
ApiReply ReconcileApi::ledger_tally(const LedgerQuery& query) {
    auto ledger = reconcile_text_filter(query.ledger);
    auto day = reconcile_day_filter(query.day);
    if (!day) return std::move(day.error());
    return with_reconcile_store([&](rs::ReconcileStore& store) -> ApiReply {
        auto rows = store.ledger_tally(ledger, *day, query.limit.value_or(kDefaultLedgerPage));
        if (!rows) return reconcile_store_failure(rows.error());
        nlohmann::json items = nlohmann::json::array();
        for (const auto& row : *rows) items.push_back(row.to_json());
        return ApiReply{200, {{"count", rows->size()}, {"items", std::move(items)}}};
    });
}

ApiReply ReconcileApi::ledger_entries(const LedgerQuery& query) {
    auto ledger = reconcile_text_filter(query.ledger);
    // Checked before the day, so a request with no ledger and a bad day is told about the ledger.
    // A ledger of blanks counts as missing.
    if (!ledger) return api_error(400, "`ledger` is required");
    auto side = reconcile_text_filter(query.side);
    auto day = reconcile_day_filter(query.day);
    if (!day) return std::move(day.error());
    return with_reconcile_store([&](rs::ReconcileStore& store) -> ApiReply {
        auto entries = store.list_entries(*ledger, side, *day, query.limit.value_or(kDefaultLedgerPage));
        if (!entries) return reconcile_store_failure(entries.error());
        return ApiReply{200, {{"count", entries->size()}, {"items", rs::ledger_entries_to_json(*entries)}}};
    });
}

// Each pattern must already be in the route table as at_once or blocking, or `on` throws while
// mounting. The lambdas take a RouteCall alone, which selects the RouteWork overload of `on`.
void mount_reconcile_routes(RouteMount& mount) {
    mount.on("GET", "/api/reconcile/reports", [](RouteCall& call) {
        auto query = read_reports_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(ReconcileApi::list_reports(*query));
    });
    mount.on("GET", "/api/reconcile/reports/{id}", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        return to_response(ReconcileApi::get_report(*id));
    });
    mount.on("GET", "/api/reconcile/reports/{id}/csv", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        // Already an http::Response, so unlike its neighbours it needs no to_response.
        return ReconcileApi::report_csv(*id);
    });
    mount.on("GET", "/api/reconcile/ledger", [](RouteCall& call) {
        auto query = read_ledger_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(ReconcileApi::ledger_tally(*query));
    });
    mount.on("GET", "/api/reconcile/ledger/entries", [](RouteCall& call) {
        auto query = read_ledger_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(ReconcileApi::ledger_entries(*query));
    });
}

}  // namespace kelm::api::routes
