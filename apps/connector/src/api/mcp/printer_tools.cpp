// The printer tools over the printers API's services: the job log and the
// edits of the printers file on the pool for blocking work, the status
// query and the manual job where the routes run them.
#include "api/mcp/printer_tools.hpp"

#include <utility>

#include "api/mcp/args_printers.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/printers.hpp"
#include "core/text.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;

namespace {

// A status query or a manual job on the executor the routes use too.
asio::awaitable<ToolOutcome> on_printer_workers(asio::awaitable<ApiReply> work, bool to_end = false) {
    auto executor = routes::printer_call_executor();
    if (!executor) co_return api_reply_to_tool_result(std::move(executor.error()));
    co_return api_reply_to_tool_result(to_end ? co_await run_on_to_end(*executor, std::move(work))
                                              : co_await run_on(*executor, std::move(work)));
}

}  // namespace

asio::awaitable<ToolOutcome> tool_list_printers(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<NoArgs>(name, std::move(arguments), context,
                               [](NoArgs, ToolContext&) -> asio::awaitable<ToolOutcome> {
                                   co_return api_reply_to_tool_result(routes::printers_list());
                               });
}

asio::awaitable<ToolOutcome> tool_get_printer(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<IdArgs>(name, std::move(arguments), context,
                               [](IdArgs a, ToolContext&) -> asio::awaitable<ToolOutcome> {
                                   co_return api_reply_to_tool_result(routes::printers_get(a.id));
                               });
}

asio::awaitable<ToolOutcome> tool_upsert_printer(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<UpsertPrinterArgs>(
        name, std::move(arguments), context, [](UpsertPrinterArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            co_return api_reply_to_tool_result(co_await run_blocking(
                ctx, [a = std::move(a)]() mutable { return routes::printers_upsert(a.id, std::move(a.config)); }));
        });
}

asio::awaitable<ToolOutcome> tool_remove_printer(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<IdArgs>(
        name, std::move(arguments), context, [](IdArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            co_return api_reply_to_tool_result(
                co_await run_blocking(ctx, [id = std::move(a.id)] { return routes::printers_remove(id); }));
        });
}

asio::awaitable<ToolOutcome> tool_import_printers(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<ImportPrintersArgs>(
        name, std::move(arguments), context,
        [](ImportPrintersArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // Only the exact word selects JSON: "yaml " or "jsonl" read as YAML.
            const bool json = a.format && a.format->size() == 4 && core::ascii_lower(*a.format) == "json";
            const std::string_view content_type = json ? "application/json" : "application/yaml";
            // Applying is what the caller must ask for; the route defaults the other way.
            const bool dry_run = a.dry_run.value_or(true);
            co_return api_reply_to_tool_result(
                co_await run_blocking(ctx, [content = std::move(a.content), content_type, dry_run] {
                    return routes::printers_import(content_type, dry_run, content);
                }));
        });
}

asio::awaitable<ToolOutcome> tool_printer_status(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<IdArgs>(name, std::move(arguments), context,
                               [](IdArgs a, ToolContext&) -> asio::awaitable<ToolOutcome> {
                                   co_return co_await on_printer_workers(routes::printers_status(std::move(a.id)));
                               });
}

asio::awaitable<ToolOutcome> tool_run_printer_job(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<RunJobArgs>(
        name, std::move(arguments), context, [](RunJobArgs a, ToolContext&) -> asio::awaitable<ToolOutcome> {
            if (!a.message && !a.counter && a.fields.empty())
                co_return ToolOutcome::error(
                    tool_error_json(std::string_view("nothing to do: give `message`, `fields` and/or `counter`")));
            routes::PrintJobBody job{std::move(a.message), std::move(a.fields), std::move(a.counter)};
            // A job goes on to print, and to its job-log row, whether or not
            // the client waits for it.
            co_return co_await on_printer_workers(routes::printers_run_job(std::move(a.id), std::move(job)), true);
        });
}

asio::awaitable<ToolOutcome> tool_list_printer_lines(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context) {
    return framed_tool<NoArgs>(name, std::move(arguments), context,
                               [](NoArgs, ToolContext&) -> asio::awaitable<ToolOutcome> {
                                   co_return api_reply_to_tool_result(routes::printers_lines());
                               });
}

asio::awaitable<ToolOutcome> tool_printer_jobs(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<JobsArgs>(
        name, std::move(arguments), context, [](JobsArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            routes::PrinterJobsQuery query{a.printer, a.invocation, a.before, std::nullopt};
            if (a.limit) query.limit = a.limit->value;
            co_return api_reply_to_tool_result(
                co_await run_blocking(ctx, [query = std::move(query)] { return routes::printers_jobs(query); }));
        });
}

}  // namespace kelm::api::mcp
