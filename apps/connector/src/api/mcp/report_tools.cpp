// SLA health, the monthly service report and the SIEM export's state, over
// the insight and SIEM services of the HTTP routes. The insight operations
// read `insight.db`: on the pool.
#include <fmt/format.h>

#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/insight.hpp"
#include "api/routes/siem.hpp"
#include "insight/report/report_json.hpp"
#include "insight/report/report_render.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using nlohmann::json;
using routes::InsightApi;
using routes::InsightInputs;

namespace {

// The insight service's error bodies carry their `ok` already.
ToolOutcome insight_refusal(ApiReply reply) {
    return ToolOutcome::error(json_with_field(std::move(reply.body), "http_status", reply.status));
}

// The report in the form asked for, chosen only once the report exists so
// that a refused month is told before a bad format.
ToolOutcome report_in_format(const insight::MonthlyReport& report, const MonthlyReportArgs& a) {
    const std::string format = a.format.value_or("json");
    if (format == "json")
        return ToolOutcome::success(json::parse(insight::serialize_monthly_report(report), nullptr, false));
    if (format == "html")
        return ToolOutcome::success(json{
            {"content_type", "text/html"}, {"month", report.month}, {"body", insight::service_report_html(report)}});
    if (format == "csv") {
        const std::string part = a.part.value_or("flows");
        auto csv = insight::service_report_csv(report, part);
        if (!csv) return ToolOutcome::error(tool_error_json(csv.error().message));
        return ToolOutcome::success(
            json{{"content_type", "text/csv"}, {"month", report.month}, {"part", part}, {"body", std::move(*csv)}});
    }
    return ToolOutcome::error(tool_error_json(fmt::format("format must be json, html or csv, not '{}'", format)));
}

}  // namespace

asio::awaitable<ToolOutcome> tool_get_sla_health(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<SlaHealthArgs>(name, std::move(arguments), context,
                                      [](SlaHealthArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
                                          co_return co_await run_blocking(ctx, [range = std::move(a.range)] {
                                              auto health = InsightApi::sla_health(InsightInputs::installed(), range);
                                              if (!health) return api_reply_to_tool_result(std::move(health.error()));
                                              return ToolOutcome::success(json::parse(health->dump()));
                                          });
                                      });
}

asio::awaitable<ToolOutcome> tool_get_monthly_report(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context) {
    return framed_tool<MonthlyReportArgs>(
        name, std::move(arguments), context, [](MonthlyReportArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            co_return co_await run_blocking(ctx, [a = std::move(a)] {
                auto report = InsightApi::monthly_report(InsightInputs::installed(), a.month);
                if (!report) return insight_refusal(std::move(report.error()));
                return report_in_format(*report, a);
            });
        });
}

// The export keeps its errors redacted and shows no sink settings, so the
// status goes out as the service gives it.
asio::awaitable<ToolOutcome> tool_siem_status(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<NoArgs>(name, std::move(arguments), context,
                               [](NoArgs, ToolContext&) -> asio::awaitable<ToolOutcome> {
                                   co_return ToolOutcome::success(routes::SiemApi::status().body);
                               });
}

}  // namespace kelm::api::mcp
