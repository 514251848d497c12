// The line-assurance tools over `AssuranceApi`: the reads run their
// statements on the pool for blocking work while the call awaits them; the
// report forms are the renderers the routes use.
#include "api/mcp/assurance_tools.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/mcp/arg_readers.hpp"
#include "api/mcp/assurance_args.hpp"
#include "api/mcp/tool_frame.hpp"
#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/line_board_json.hpp"
#include "assurance/engine/line_report_json.hpp"
#include "assurance/engine/line_report_render.hpp"
#include "assurance/engine/recall_render.hpp"
#include "assurance/engine/scan_report.hpp"
#include "core/text.hpp"
#include "printer/joblog/job_log_json.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using assurance::AssuranceApi;
using assurance::TraceQuery;
using nlohmann::json;

namespace {

// The endpoint's pool, else the API state's, else the call's own executor.
asio::awaitable<AssuranceApi> assurance_api(const ToolContext& context) {
    // Both pointers are tested, as a context may lack the shared state, or have one without a
    // pool.
    if (context.shared && context.shared->blocking) co_return AssuranceApi(*context.shared->blocking);
    if (const ApiState state = tool_state(context); state->blocking) co_return AssuranceApi(state->blocking);
    // Here the API gets no separate pool, so a slow statement can hold up other work on the same
    // executor.
    co_return AssuranceApi(co_await asio::this_coro::executor);
}

// Maps the arguments of the job search and the lot listing onto one query. Filters are copied as
// written, blank ones included, unlike the scan's fields, which go through `trimmed`.
TraceQuery trace_query_of(const TraceJobsArgs& a) {
    // Designated initializers must follow the order in which `TraceQuery` declares its members, so
    // a new filter has to go in at its declared place.
    TraceQuery q{.batch = a.batch,
                 .lot = a.lot,
                 .order = a.order,
                 .product = a.product,
                 .line = a.line,
                 .printer = a.printer,
                 .code = a.code,
                 .status = a.status,
                 .verify = a.verify,
                 .from = a.from,
                 .to = a.to,
                 .before = a.before,
                 .limit = std::nullopt};
    // Set apart because the argument wraps its number in `Count`. Without a limit the query keeps
    // `nullopt`, which leaves the default page size to the API.
    if (a.limit) q.limit = a.limit->value;
    return q;
}

// Trimmed; blank is absent.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = core::trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    // Copied into its own string, so the result does not depend on the argument's lifetime. `"  L1
    // "` gives `L1`, and `"   "` has already returned as absent.
    return std::string(t);
}

// The JSON text a renderer wrote, as the tool's value.
json json_of_text(const std::string& text) {
    // The `false` turns exceptions off: a failed parse yields a discarded value instead of a
    // throw. `{"a":1}` comes back as an object, while the cut-off `{"a":` comes back as a JSON
    // string holding that text.
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return json(text);
    return value;
}

// A value the JSON form cannot be built for is null.
template <class Build>
json or_null(Build build) {
    // Only building the JSON is guarded. The API call has already succeeded by then, so the tool
    // still reports success, with null as its value.
    try {
        return build();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The switches over this enum have no default branch, so a new form needs its own case in both, or
// it falls through to the JSON result.
enum class ReportForm { Json, Csv, Html };

// Exact: "CSV" or "json " is refused, unlike the import's format.
std::optional<ReportForm> report_form(const std::optional<std::string>& format) {
    // Only an absent format means JSON. An empty string is present, matches none of the names and
    // is refused.
    const std::string_view f = format ? std::string_view(*format) : std::string_view("json");
    if (f == "json") return ReportForm::Json;
    if (f == "csv") return ReportForm::Csv;
    if (f == "html") return ReportForm::Html;
    return std::nullopt;
}

ToolOutcome bad_format(const std::optional<std::string>& format) {
    // The fallback is not reached from the tools here, since an absent format maps to JSON; an
    // empty one is quoted as `''`.
    return ToolOutcome::error(tool_error_json("format must be json, csv or html, not '" + format.value_or("") + "'"));
}

// `naming` is the key under which `name` is stored: a recall gives `{"content_type": ..., "key":
// ..., "body": ...}`, a line report has `day` in its place.
json download(std::string_view content_type, std::string_view naming, std::string name, std::string body) {
    return json{{"content_type", content_type}, {std::string(naming), std::move(name)}, {"body", std::move(body)}};
}

ToolOutcome failed(const assurance::AssuranceError& error) {
    return ToolOutcome::error(assurance_error_result(error));
}

}  // namespace

json assurance_error_result(const assurance::AssuranceError& error) {
    // Only the message is passed on; anything else the error holds is lost to the caller.
    return tool_error_json(error.message);
}

// A coroutine that takes `name` as a view and `context` by reference, so the caller must keep both
// alive until the awaitable has finished.
asio::awaitable<ToolOutcome> tool_traceability_jobs(std::string_view name, ArgEntries arguments, ToolContext& context) {
    auto args = read_trace_jobs_args(name, std::move(arguments));
    // Bad arguments end the call before an API object is made, so they cost no query.
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto api = co_await assurance_api(context);
    auto jobs = co_await api.traceability_jobs(trace_query_of(*args));
    if (!jobs) co_return failed(jobs.error());
    // `count` is the size of the returned list. With a limit in force it can be smaller than the
    // number of matching jobs.
    co_return ToolOutcome::success(json{{"count", jobs->size()}, {"jobs", printer::print_jobs_to_json(*jobs)}});
}

// Takes the same arguments and query as the job search; only the API call and the shape of the
// result differ.
asio::awaitable<ToolOutcome> tool_list_lots(std::string_view name, ArgEntries arguments, ToolContext& context) {
    auto args = read_trace_jobs_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto api = co_await assurance_api(context);
    auto lots = co_await api.list_lots(trace_query_of(*args));
    if (!lots) co_return failed(lots.error());
    co_return ToolOutcome::success(json{{"count", lots->size()}, {"lots", assurance::lot_summaries_to_json(*lots)}});
}

asio::awaitable<ToolOutcome> tool_lot_recall(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // Not a coroutine itself: it hands back the awaitable of `framed_tool`. The lambda captures
    // nothing and takes its arguments by value, so its coroutine does not depend on the closure
    // object staying alive. A capture added here would have to outlive each suspension.
    return framed_tool<RecallArgs>(
        name, std::move(arguments), context, [](RecallArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // An empty `lot` stays empty: the service refuses it rather than
            // recalling the batch instead. The service trims the key.
            std::string key = a.lot ? *a.lot : a.batch.value_or("");
            // The key travels apart, so the query holds no lot or batch.
            TraceQuery query{.product = a.product, .line = a.line, .from = a.from, .to = a.to};
            auto api = co_await assurance_api(ctx);
            // Both values are moved away, so the code below takes the key from the report.
            auto report = co_await api.lot_recall(std::move(key), std::move(query));
            if (!report) co_return failed(report.error());
            // The form is judged only now: a service error comes first.
            const auto form = report_form(a.format);
            // A wrong format is refused after the recall has run, so it costs the full query and
            // is reported only if that query succeeds.
            if (!form) co_return bad_format(a.format);
            // CSV gets only the job rows, while HTML and JSON get the whole report.
            switch (*form) {
                case ReportForm::Csv:
                    co_return ToolOutcome::success(
                        download("text/csv", "key", report->key, assurance::recall_csv(report->jobs)));
                case ReportForm::Html:
                    co_return ToolOutcome::success(
                        download("text/html", "key", report->key, assurance::recall_html(*report)));
                case ReportForm::Json: break;
            }
            // The renderer returns text; parsing it again gives the caller a structured value
            // instead of one long string.
            co_return ToolOutcome::success(json_of_text(assurance::recall_report_json_text(*report)));
        });
}

asio::awaitable<ToolOutcome> tool_line_board(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<LineArgs>(
        name, std::move(arguments), context, [](LineArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // Blank means every line; any other text goes as written.
            std::optional<std::string> line;
            // The trim only decides whether the text is blank: `"  "` becomes absent, but `" L1 "`
            // goes on with its spaces. `tool_line_report` passes the trimmed text instead.
            if (a.line && !core::trim_unicode(*a.line).empty()) line = std::move(a.line);
            auto api = co_await assurance_api(ctx);
            auto board = co_await api.line_board(std::move(line));
            if (!board) co_return failed(board.error());
            // Capturing by reference is fine because `or_null` runs the lambda before this
            // statement ends, while `board` is still alive.
            co_return ToolOutcome::success(or_null([&] { return assurance::line_board_to_json(*board); }));
        });
}

asio::awaitable<ToolOutcome> tool_line_report(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<LineReportArgs>(
        name, std::move(arguments), context, [](LineReportArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            auto api = co_await assurance_api(ctx);
            // Day and shift go to the API as written, blank text included; only the line is
            // trimmed. Each argument uses a different member, so the order in which they are
            // evaluated does not matter.
            auto report = co_await api.line_report(std::move(a.day), std::move(a.shift), trimmed(a.line));
            if (!report) co_return failed(report.error());
            const auto form = report_form(a.format);
            // As in the recall, a service error wins over a wrong format, so a call with both
            // faults reports the service error.
            if (!form) co_return bad_format(a.format);
            switch (*form) {
                case ReportForm::Csv:
                    co_return ToolOutcome::success(
                        download("text/csv", "day", report->day, assurance::line_report_csv(*report)));
                case ReportForm::Html:
                    co_return ToolOutcome::success(
                        download("text/html", "day", report->day, assurance::line_report_html(*report)));
                case ReportForm::Json: break;
            }
            // Reached only by the JSON form, as the other two cases return inside the switch.
            co_return ToolOutcome::success(json_of_text(assurance::line_report_json_text(*report)));
        });
}

asio::awaitable<ToolOutcome> tool_report_scan(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<ScanArgs>(
        name, std::move(arguments), context, [](ScanArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // The code goes as scanned: the service trims it and refuses a blank one.
            assurance::ScanBody scan{.code = std::move(a.code),
                                     .printer_id = trimmed(a.printer),
                                     .line = trimmed(a.line),
                                     .scanner = trimmed(a.scanner)};
            auto api = co_await assurance_api(ctx);
            // `scan` is moved into the call, so the result below is built from `outcome` alone.
            auto outcome = co_await api.report_scan(std::move(scan));
            if (!outcome) co_return failed(outcome.error());
            // A null value here still means the API took the scan and only its JSON form failed;
            // sending it again would report the same scan twice.
            co_return ToolOutcome::success(or_null([&] { return assurance::scan_report_to_json(*outcome); }));
        });
}

}  // namespace kelm::api::mcp
