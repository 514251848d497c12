// The reconcile tools over the reconcile reports API of the HTTP routes, on
// the pool for its blocking store work. get_reconcile_report's CSV form
// reads the process's reconcile store itself and writes the listed
// exceptions; its two errors carry no `http_status`: they are not an API
// reply.
#include "api/mcp/args_cases.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/reconcile.hpp"
#include "flow/reconcile/reconcile_report.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
namespace rs = pipeline::reconcile_store;

namespace {

// The CSV text, or the error value.
std::expected<std::string, nlohmann::json> report_csv(std::int64_t id) {
    auto store = rs::reconcile_store_slot().get();
    if (!store) return std::unexpected(tool_error_json(std::string_view(store.error().message)));
    auto report = (*store)->get_report(id);
    if (!report) return std::unexpected(tool_error_json(std::string_view(report.error().message)));
    if (!*report) return std::unexpected(tool_error_json(std::string_view("report not found")));
    return pipeline::reconcile::reconcile_report_csv(**report);
}

std::optional<std::uint64_t> count_of(const std::optional<Count>& c) {
    if (!c) return std::nullopt;
    return c->value;
}

}  // namespace

asio::awaitable<ToolOutcome> tool_list_reconcile_reports(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context) {
    auto args = read_args<ReportsArgs>(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    routes::ReportsQuery query{.name = args->name,
                               .day = args->day,
                               .ok = args->ok,
                               .limit = count_of(args->limit),
                               .offset = count_of(args->offset)};
    co_return api_reply_to_tool_result(
        co_await run_blocking(context, [query] { return routes::ReconcileApi::list_reports(query); }));
}

// The tally of every side: the tool passes none.
asio::awaitable<ToolOutcome> tool_ledger_tally(std::string_view name, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<LedgerArgs>(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    routes::LedgerQuery query{.ledger = args->ledger, .side = std::nullopt, .day = args->day,
                              .limit = count_of(args->limit)};
    co_return api_reply_to_tool_result(
        co_await run_blocking(context, [query] { return routes::ReconcileApi::ledger_tally(query); }));
}

asio::awaitable<ToolOutcome> tool_get_reconcile_report(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context) {
    auto args = read_args<ReportIdArgs>(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    if (!args->csv.value_or(false))
        co_return api_reply_to_tool_result(
            co_await run_blocking(context, [id = args->id] { return routes::ReconcileApi::get_report(id); }));
    auto csv = co_await run_blocking(context, [id = args->id] { return report_csv(id); });
    if (!csv) co_return ToolOutcome::error(std::move(csv.error()));
    co_return ToolOutcome::success(nlohmann::json{{"csv", std::move(*csv)}, {"id", args->id}});
}

}  // namespace kelm::api::mcp
