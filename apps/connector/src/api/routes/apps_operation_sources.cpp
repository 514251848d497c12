/*
 * Answers an app's data sources with dead letters, printers, assurance views, cases, approvals,
 * posting status and reconcile reports. The callable from operations_sources hands owned copies of
 * the request to run_kind, which picks a handler by kind; the handler builds a DataPage of rows,
 * record and total, or an AppError. Some handlers pass the page window down and take the total
 * from the service or store, others read a capped batch and let app_list_sort work on it in
 * memory. The id reader at the end also serves the case and approval actions.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "api/routes/apps_operations.hpp"
#include "api/routes/approvals.hpp"
#include "api/routes/cases.hpp"
#include "api/routes/pipeline_dead_letters.hpp"
#include "api/routes/printers.hpp"
#include "apps/expr.hpp"
#include "apps/records/list_sort.hpp"
#include "apps/records/record_helpers.hpp"
#include "apps/runtime/json_members.hpp"
#include "apps/runtime/on_pool.hpp"
#include "assurance/engine/assurance_data_source.hpp"
#include "assurance/engine/assurance_error.hpp"
#include "core/record.hpp"
#include "flow/reconcile/report_forms.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "flow/store/dead_letter_query.hpp"
#include "flow/store/dead_letter_store.hpp"

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
namespace rs = ::kelm::pipeline::reconcile_store;
using apps::records::AppError;
using apps::records::AppErrorKind;
using apps::runtime::DataPage;
using apps::runtime::DataReq;
using apps::runtime::member_of;
using apps::runtime::text_or;
using nlohmann::json;
using Outcome = std::expected<DataPage, AppError>;

// The dead-letter store pages at most this many letters per call.
constexpr std::uint64_t kMaxDeadLetters = 500;
// Caps on the rows read before the in-memory step. What lies beyond the cap is not seen by the
// filters or the sort, and a total from that step counts no more than this many.
constexpr std::uint64_t kJobRows = 1000;
constexpr std::uint64_t kAssuranceRows = 1000;
constexpr std::uint64_t kLedgerRows = 1000;
// A tally names its ledger `ledger`: the `name` filter that chose the
// ledger must not narrow the rows again.
constexpr std::string_view kLedgerSettings[] = {"name", "day"};
// The reconcile store pages reports in steps of at most this many.
constexpr std::uint64_t kReportStep = 500;

// In the order they go into the service's arguments.
constexpr std::string_view kAssuranceSettings[] = {"line", "printer", "batch",  "lot",    "order", "product", "code",
                                                "from", "to",      "verify", "status", "day",   "shift"};

// Refers into the parameters of run_kind, alive until the handler ends; work sent to the pool
// copies what it needs.
struct SourceCall {
    const json& source;
    const json& context;
    const DataReq& req;
};

std::optional<std::string> source_setting(const SourceCall& c, std::string_view name) {
    return apps::app_field_lookup_or(c.source, name, c.context, c.req.list.filters, name);
}

apps::runtime::RuntimeEnv operations_pool(const ApiState& state) {
    apps::runtime::RuntimeEnv env;
    if (state) env.blocking = state->blocking;
    return env;
}

// A missing member or one that is no list gives no rows. The elements are copied, so the reply
// stays whole for use as a record.
std::vector<json> list_member(const json& reply, std::string_view name) {
    const json& listed = member_of(reply, name);
    if (!listed.is_array()) return {};
    return {listed.begin(), listed.end()};
}

// A count the service wrote: a whole number not below zero, else 0.
std::uint64_t count_member(const json& reply, std::string_view name) {
    const json& n = member_of(reply, name);
    // Unsigned comes first, since such a number may be larger than the signed read below can hold.
    if (n.is_number_unsigned()) return n.get<std::uint64_t>();
    if (n.is_number_integer() && n.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(n.get<std::int64_t>());
    return 0;
}

// The whole reply as the record, its list as the rows, unpaged.
DataPage whole(json reply, std::string_view rows_member) {
    DataPage page;
    // Has to come before the reply is moved into the record, which keeps its own copy of the list.
    page.rows = list_member(reply, rows_member);
    page.total = page.rows.size();
    page.record = std::move(reply);
    return page;
}

// {total, items, counts} of a paged listing.
DataPage listing(const json& reply) {
    DataPage page;
    page.rows = list_member(reply, "items");
    page.total = count_member(reply, "total");
    page.record = member_of(reply, "counts");
    return page;
}

// The in-memory step without the request filters that already chose what
// the service read: a row need not carry a member of that name.
DataPage sorted(std::vector<json>&& rows, const DataReq& req, std::span<const std::string_view> consumed) {
    // Works on a copy, so the request itself keeps its filters.
    apps::records::AppListRequest list = req.list;
    if (list.filters.is_object())
        for (auto name : consumed) list.filters.erase(std::string(name));
    auto page = apps::records::app_list_sort(std::move(rows), list);
    return DataPage{std::move(page.rows), std::nullopt, std::nullopt, page.total};
}

asio::awaitable<Outcome> dead_letters_kind(const ApiState& state, const SourceCall& c) {
    if (!require_executor(state)) co_return std::unexpected(AppError::of(AppErrorKind::Unavailable, "the pipeline is not running"));
    auto store = require_dead_letter_store(state);
    if (!store)
        co_return std::unexpected(AppError::of(AppErrorKind::Unavailable, "the dead-letter store is not available"));
    const auto window = apps::runtime::page_window(c.req.list);
    pipeline::store::DeadLetterQuery query;
    query.limit = std::min(window.limit, kMaxDeadLetters);
    query.offset = window.offset;
    query.status = source_setting(c, "status");
    query.q = c.req.list.q;
    auto work = [store = std::move(*store), query = std::move(query)]() -> Outcome {
        auto letters = store.list(query, false);
        if (!letters) return std::unexpected(AppError::of(AppErrorKind::Internal, letters.error().message()));
        auto total = store.count(query);
        if (!total) return std::unexpected(AppError::of(AppErrorKind::Internal, total.error().message()));
        DataPage page;
        // Redaction precedes the conversion, so no row is built from a letter that has not been
        // through it.
        for (auto& letter : *letters) page.rows.push_back(core::to_json_value(redact_dead_letter(std::move(letter))));
        // A negative count would wrap to a huge unsigned total, hence the floor of 0.
        page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
        // Takes no query, so these counts do not follow the status or text filter of the page.
        page.record = core::to_json_value(store.count_by_status());
        return page;
    };
    co_return co_await apps::runtime::on_pool(operations_pool(state), std::move(work));
}

// A row that lacks the member, or holds it as something other than text, does not match.
bool text_member_is(const json& row, std::string_view name, const std::string& wanted) {
    const json& m = member_of(row, name);
    return m.is_string() && m.get_ref<const std::string&>() == wanted;
}

asio::awaitable<Outcome> printers_kind(const ApiState& state, const SourceCall& c) {
    constexpr std::string_view kConsumed[] = {"printer", "line"};
    auto registry = printer::printer_registry();
    if (!registry || !*registry)
        co_return std::unexpected(AppError::of(AppErrorKind::Unavailable, "the printer registry is not running"));
    const auto wanted = source_setting(c, "printer");
    const auto line = source_setting(c, "line");
    if (text_or(c.source, "view") == "jobs") {
        PrinterJobsQuery query;
        query.printer = wanted;
        query.limit = kJobRows;
        auto body = [query] { return printers_jobs(query); };
        auto reply = co_await app_service_reply(state, std::move(body));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return sorted(list_member(*reply, "jobs"), c.req, kConsumed);
    }
    // Called directly and not through app_service_reply, so the status has to be checked and
    // turned into an AppError here.
    ApiReply listed = printers_list();
    if (listed.status != 200)
        co_return std::unexpected(
            apps::records::app_error_from_reply(static_cast<std::uint16_t>(listed.status), std::move(listed.body)));
    std::vector<json> rows = list_member(listed.body, "printers");
    // The `printer` setting is compared with the row's `id`, a member of another name, which is
    // why the in-memory step must not apply that filter again.
    std::erase_if(rows, [&](const json& row) {
        return (wanted && !text_member_is(row, "id", *wanted)) || (line && !text_member_is(row, "line", *line));
    });
    // Counted before the rows are moved and paged, so the record covers each chosen printer: with
    // 12 chosen and 9 connected it reads 9, 3 and 12, even on a page of 5. A `connected` that is
    // not true counts as disconnected.
    const std::uint64_t n = rows.size();
    const auto connected = static_cast<std::uint64_t>(
        std::ranges::count_if(rows, [](const json& row) { return member_of(row, "connected") == json(true); }));
    DataPage page = sorted(std::move(rows), c.req, kConsumed);
    page.record = json{{"connected", connected}, {"disconnected", n - connected}, {"total", n}};
    co_return page;
}

AppErrorKind assurance_kind_of(assurance::AssuranceErrorKind kind) {
    switch (kind) {
        case assurance::AssuranceErrorKind::NotRunning: return AppErrorKind::Unavailable;
        case assurance::AssuranceErrorKind::BadRequest: return AppErrorKind::Invalid;
        case assurance::AssuranceErrorKind::Internal: break;
    }
    return AppErrorKind::Internal;
}

asio::awaitable<Outcome> assurance_kind(const ApiState& state, const SourceCall& c) {
    if (!state || !state->blocking)
        co_return std::unexpected(
            AppError::of(AppErrorKind::Unavailable, std::string(assurance::kAssuranceNotRunning)));
    std::string view = text_or(c.source, "view", "board");
    json args = json::object();
    // The same list names the filters that are dropped before the in-memory step, so a name added
    // to it changes both. Settings not given are left out of the arguments.
    for (auto name : kAssuranceSettings)
        if (auto value = source_setting(c, name)) args[std::string(name)] = std::move(*value);
    // An export asks for the full 1000 rows; otherwise a window of 50 asks for 50 and one of 5000
    // for 1000.
    args["limit"] = c.req.list.export_rows ? kAssuranceRows
                                          : std::min(apps::runtime::page_window(c.req.list).limit, kAssuranceRows);
    assurance::AssuranceApi api(state->blocking);
    auto answer = co_await assurance::assurance_data_source(api, std::move(view), std::move(args));
    if (!answer) co_return std::unexpected(AppError::of(assurance_kind_of(answer.error().kind), answer.error().message));
    const std::uint64_t given = answer->rows.size();
    DataPage page = sorted(std::move(answer->rows), c.req, kAssuranceSettings);
    page.record = std::move(answer->record);
    page.total = given;
    co_return page;
}

// A JSON number, or a text that reads whole as a finite decimal number.
std::optional<double> number_filter(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    double out = 0;
    const char* end = text.data() + text.size();
    // The fixed format reads no exponent: "12.5" gives 12.5, while "1e3" stops after the 1 and
    // fails the end test. A leading plus or white space is refused as well, and "inf" falls to the
    // isfinite test.
    auto [at, ec] = std::from_chars(text.data(), end, out, std::chars_format::fixed);
    if (ec != std::errc() || at != end || !std::isfinite(out)) return std::nullopt;
    return out;
}

// An integer JSON number, or a text that reads as a decimal integer.
std::optional<std::int64_t> selected_id(const json& value) {
    if (value.is_number_integer()) {
        // Beyond the signed maximum the read below would turn negative and select another id.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_string()) return app_decimal_id(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> template_id(const SourceCall& c) {
    // The id comes from the source alone, not from the request filters. nullopt stands for nothing
    // selected, be it a missing member or a template that gives no integer.
    if (!c.source.is_object() || !c.source.contains("id")) return std::nullopt;
    return selected_id(apps::eval_app_template(c.source.at("id"), c.context));
}

// Not an error: a page without rows whose meta carries the text, such as "no case selected".
DataPage nothing_selected(std::string_view what) {
    DataPage page;
    page.meta = json{{"empty", fmt::format("no {} selected", what)}};
    return page;
}

asio::awaitable<Outcome> cases_kind(const ApiState& state, const SourceCall& c) {
    CaseListQuery query;
    // Text and number filters need separate loops because the braced list takes pairs of one type.
    // A setting that is not found leaves its filter empty.
    for (auto [name, bound] : {std::pair{"status", &query.status}, std::pair{"ledger", &query.ledger},
                               std::pair{"kind", &query.kind}, std::pair{"day", &query.day},
                               std::pair{"from", &query.from}, std::pair{"to", &query.to},
                               std::pair{"assignee", &query.assignee}})
        *bound = source_setting(c, name);
    // These are read from the request filters alone; a value such as "abc" gives nullopt and so no
    // bound.
    for (auto [name, bound] : {std::pair{"min_amount", &query.min_amount}, std::pair{"max_amount", &query.max_amount},
                               std::pair{"min_age_days", &query.min_age_days}})
        *bound = number_filter(member_of(c.req.list.filters, name));
    query.q = c.req.list.q;
    // Without a text `sort` in the source the query's own default stays.
    if (const json* sort = apps::runtime::string_member(c.source, "sort")) query.sort = sort->get<std::string>();
    const auto window = apps::runtime::page_window(c.req.list);
    // The service does the paging, so its rows are passed on with no in-memory step.
    query.limit = window.limit;
    query.offset = window.offset;

    const std::string view = text_or(c.source, "view", "list");
    if (view == "summary") {
        auto body = [state, query] { return CasesApi::summary(state, query); };
        auto reply = co_await app_service_reply(state, std::move(body));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return whole(std::move(*reply), "ageing");
    }
    if (view == "case") {
        const auto id = template_id(c);
        if (!id) co_return nothing_selected("case");
        auto body = [state, id = *id] { return CasesApi::get(state, id); };
        auto reply = co_await app_service_reply(state, std::move(body));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return whole(std::move(*reply), "events");
    }
    // Any view other than the two above is a listing.
    auto body = [state, query] { return CasesApi::list(state, query); };
    auto reply = co_await app_service_reply(state, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return listing(*reply);
}

asio::awaitable<Outcome> approvals_kind(const ApiState& state, const SourceCall& c, const iam::Identity& caller) {
    ListApprovalsArgs args;
    if (c.source.is_object() && c.source.contains("mine")) {
        const json mine = apps::eval_app_template(c.source.at("mine"), c.context);
        // Only a real boolean counts; the text "true" leaves `mine` at its default.
        if (mine.is_boolean()) args.mine = mine.get<bool>();
    }
    args.status = source_setting(c, "status");
    args.node = source_setting(c, "node");
    args.q = c.req.list.q;
    const auto window = apps::runtime::page_window(c.req.list);
    args.limit = window.limit;
    args.offset = window.offset;
    auto body = [caller, args] { return ApprovalsApi::list(caller, args); };
    auto reply = co_await app_service_reply(state, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return listing(*reply);
}

asio::awaitable<Outcome> posting_kind(const ApiState& state) {
    // Takes no settings and no page window: the reply comes back as a whole, with its nodes as
    // rows.
    auto body = [state] { return ApprovalsApi::posting_status(state); };
    auto reply = co_await app_service_reply(state, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return whole(std::move(*reply), "nodes");
}

// true / "true" only reports without exceptions, false / "false" only those
// with; anything else filters nothing.
std::optional<bool> ok_filter(const SourceCall& c) {
    // An `ok` in the source wins even when its template gives neither value, and then nothing is
    // filtered.
    const json ok = c.source.is_object() && c.source.contains("ok")
                        ? apps::eval_app_template(c.source.at("ok"), c.context)
                        : member_of(c.req.list.filters, "ok");
    if (ok.is_boolean()) return ok.get<bool>();
    if (ok == json("true")) return true;
    if (ok == json("false")) return false;
    return std::nullopt;
}

// Reports the error with its whole chain as the message, always as Internal.
Outcome store_failed(const Error& error) {
    return std::unexpected(AppError::of(AppErrorKind::Internal, error.chain()));
}

asio::awaitable<Outcome> reconcile_kind(const ApiState& state, const SourceCall& c) {
    const std::string view = text_or(c.source, "view", "reports");
    auto name = source_setting(c, "name");
    auto day = source_setting(c, "day");
    // Checked before the views part, so a bad day is refused even for a single report, which does
    // not use it.
    if (day && !app_day_is_date(*day))
        co_return std::unexpected(
            AppError::of(AppErrorKind::Invalid, fmt::format("day '{}' is not a date (YYYY-MM-DD)", *day)));

    if (view == "reports") {
        // Built here, as ok_filter reads the request through references; the work gets copies.
        const rs::ReportFilter filter{name, day, ok_filter(c)};
        const auto window = apps::runtime::page_window(c.req.list);
        auto work = [filter, window]() -> Outcome {
            auto store = rs::reconcile_store_slot().get();
            if (!store) return store_failed(store.error());
            DataPage page;
            // The store pages in steps; an export reads them one after the other.
            while (page.rows.size() < window.limit) {
                // With a limit of 1200 and an offset of 100 the steps ask for 500, 500 and 200
                // rows at 100, 600 and 1100.
                const std::uint64_t want = std::min(kReportStep, window.limit - page.rows.size());
                // The store takes a signed offset, so the unsigned sum is held at the signed
                // maximum; otherwise the cast could turn it negative.
                const std::uint64_t skip = std::min<std::uint64_t>(
                    window.offset + page.rows.size(), std::numeric_limits<std::int64_t>::max());
                auto step = (*store)->query_reports(filter, want, static_cast<std::int64_t>(skip));
                if (!step) return store_failed(step.error());
                for (const auto& report : *step) page.rows.push_back(report.to_json());
                // A short step means the store has no more. A limit of 0 skips the loop, and the
                // counts are still read.
                if (step->size() < want) break;
            }
            auto total = (*store)->count_reports(filter);
            if (!total) return store_failed(total.error());
            // Keeps name and day but fixes ok to false, so a request for reports without
            // exceptions still learns how many have some.
            auto with_exceptions = (*store)->count_reports(rs::ReportFilter{filter.name, filter.day, false});
            if (!with_exceptions) return store_failed(with_exceptions.error());
            page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
            page.record = json{{"total", *total}, {"with_exceptions", *with_exceptions}};
            return page;
        };
        co_return co_await apps::runtime::on_pool(operations_pool(state), std::move(work));
    }
    if (view == "report") {
        const auto id = template_id(c);
        if (!id) co_return nothing_selected("report");
        auto work = [id = *id, list = c.req.list]() -> Outcome {
            auto store = rs::reconcile_store_slot().get();
            if (!store) return store_failed(store.error());
            auto report = (*store)->get_report(id);
            if (!report) return store_failed(report.error());
            // Two layers: a failed read is an Internal error, a read that found nothing is
            // NotFound.
            if (!*report) return std::unexpected(AppError::of(AppErrorKind::NotFound, "report not found"));
            json record = pipeline::reconcile::reconcile_report_to_json(**report);
            // Copied out first and then erased, so that the exceptions travel as sorted, paged
            // rows and not a second time in the record.
            std::vector<json> rows = list_member(record, "exceptions");
            record.erase("exceptions");
            // No filter is taken out here: the id chose the report, so the request filters are
            // left to apply to its exceptions.
            auto sorted_rows = apps::records::app_list_sort(std::move(rows), list);
            return DataPage{std::move(sorted_rows.rows), std::move(record), std::nullopt, sorted_rows.total};
        };
        co_return co_await apps::runtime::on_pool(operations_pool(state), std::move(work));
    }
    // Reached by any other view, which gives the ledger tallies. `name` and `day` already go to
    // the store, hence their removal before the in-memory step.
    auto work = [name, day, req = c.req]() -> Outcome {
        auto store = rs::reconcile_store_slot().get();
        if (!store) return store_failed(store.error());
        auto tallies = (*store)->ledger_tally(name, day, kLedgerRows);
        if (!tallies) return store_failed(tallies.error());
        std::vector<json> rows;
        for (const auto& row : *tallies) rows.push_back(row.to_json());
        return sorted(std::move(rows), req, kLedgerSettings);
    };
    co_return co_await apps::runtime::on_pool(operations_pool(state), std::move(work));
}

// Owns its parameters, so that what SourceCall refers to survives each suspension of the handlers.
// nullopt means the kind is not one of these; an inner error means it is, but could not be
// answered.
asio::awaitable<std::optional<Outcome>> run_kind(ApiState state, std::string kind, json source, json context,
                                                 DataReq req, iam::Identity caller) {
    const SourceCall c{source, context, req};
    if (kind == "dead_letters") co_return co_await dead_letters_kind(state, c);
    if (kind == "printers") co_return co_await printers_kind(state, c);
    if (kind == "assurance") co_return co_await assurance_kind(state, c);
    if (kind == "cases") co_return co_await cases_kind(state, c);
    if (kind == "approvals") co_return co_await approvals_kind(state, c, caller);
    if (kind == "posting") co_return co_await posting_kind(state);
    if (kind == "reconcile") co_return co_await reconcile_kind(state, c);
    co_return std::nullopt;
}

}  // namespace

bool app_day_is_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    // The store's reader knows the calendar; the form is checked above, as
    // it trims what it reads.
    auto day = rs::parse_day(std::string(text));
    // The reading must succeed, give a day, and give the same text back, so a day the reader would
    // change, by trimming or otherwise, is refused.
    return day && *day && **day == text;
}

std::optional<std::int64_t> app_decimal_id(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // The digits are checked on a view without the sign, while `text` keeps it. "-" and "" have no
    // digits and fail, and so does "+-7", which from_chars would read as -7 once the plus is gone.
    if (digits.empty() || !std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;
    // from_chars reads a leading minus but not a plus.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t out = 0;
    auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // An overflow such as "9223372036854775808" is caught here; "-7" gives -7 and "007" gives 7.
    if (ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
    return out;
}

apps::runtime::MoreSources operations_sources(ApiState state) {
    // The lambda just starts run_kind, which gets its own copy of `state`, so the awaitable can
    // outlive the callable.
    return [state](std::string kind, json source, json context, DataReq req, iam::Identity caller) {
        return run_kind(state, std::move(kind), std::move(source), std::move(context), std::move(req),
                        std::move(caller));
    };
}

}  // namespace kelm::api::routes
