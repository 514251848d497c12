// get_reconcile_report: the CSV form reads the process's reconcile store
// itself, on the pool for blocking work, and writes the listed exceptions.
// Its two errors carry no `http_status`: they are not an API reply.
#include "api/mcp/args_cases.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_frame.hpp"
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

}  // namespace

asio::awaitable<ToolOutcome> tool_get_reconcile_report(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context) {
    auto args = read_args<ReportIdArgs>(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // The report form is the reconcile reports API's, which is not built yet.
    if (!args->csv.value_or(false)) co_return co_await tool_not_available(name, {}, context);
    auto csv = co_await run_blocking(context, [id = args->id] { return report_csv(id); });
    if (!csv) co_return ToolOutcome::error(std::move(csv.error()));
    co_return ToolOutcome::success(nlohmann::json{{"csv", std::move(*csv)}, {"id", args->id}});
}

}  // namespace kelm::api::mcp
