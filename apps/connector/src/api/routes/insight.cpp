#include "api/routes/insight.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/published_openapi.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record_read.hpp"
#include "insight/report/report_calendar.hpp"
#include "insight/report/report_json.hpp"
#include "insight/report/report_render.hpp"
#include "insight/sla/insight_recorder.hpp"
#include "insight/sla/sla_health.hpp"
#include "insight/store/installed_store.hpp"

namespace kelm::core {
template Result<api::routes::SendReportBody> read_value<api::routes::SendReportBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

using insight::ReportMonth;

ApiReply store_off() {
    return api_error(503, std::string(kSlaRecordingOff));
}

// The local month of an instant, in UTC when the zone is unknown.
ReportMonth local_month(std::string_view zone, std::int64_t ms) {
    insight::LocalTime t;
    if (!insight::local_time_of(insight::zone_or_utc(zone), ms, t)) return {1970, 1};
    return {t.year, t.month};
}

std::int64_t now_of(const InsightInputs& in) {
    return in.now_ms ? in.now_ms() : insight::wall_clock_ms();
}

template <class R>
R as_answer(ApiReply reply) {
    if constexpr (std::is_same_v<R, ApiReply>)
        return reply;
    else
        return std::unexpected(std::move(reply));
}

// A worker that throws answers as a failed task, whatever it was doing.
template <class Work>
auto insight_guarded(Work work) -> decltype(work()) {
    using R = decltype(work());
    try {
        return work();
    } catch (const std::exception& e) {
        return as_answer<R>(task_failed_reply(e.what()));
    } catch (...) {
        return as_answer<R>(task_failed_reply("unknown failure"));
    }
}

std::string quoted_file_name(std::string_view disposition, std::string_view name) {
    return fmt::format("{}; filename=\"{}\"", disposition, name);
}

std::expected<MonthlyReportQuery, Refusal> read_report_query(std::string_view raw) {
    auto values = read_query(raw, {"month", "format", "part"});
    if (!values) return std::unexpected(std::move(values.error()));
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = values->find(key);
        if (it == values->end()) return std::nullopt;
        return it->second;
    };
    return MonthlyReportQuery{text("month"), text("format"), text("part")};
}

}  // namespace

InsightInputs InsightInputs::installed() {
    InsightInputs in;
    in.store = insight::installed_insight_store();
    in.settings = insight::report_settings();
    in.now_ms = insight::wall_clock_ms;
    in.send = insight::send_service_report_mail;
    return in;
}

std::expected<nlohmann::ordered_json, ApiReply> InsightApi::sla_health(const InsightInputs& in,
                                                                       const std::optional<std::string>& range) {
    if (!in.store) return std::unexpected(store_off());
    const std::string asked = range.value_or("24h");
    if (!insight::parse_insight_range(asked)) return std::unexpected(api_error(400, std::string(insight::kUnknownRange)));
    const std::int64_t now = now_of(in);
    return insight_guarded([&]() -> std::expected<nlohmann::ordered_json, ApiReply> {
        auto health = insight::compute_sla_health(*in.store, asked, now);
        if (!health) return std::unexpected(api_error(500, health.error().chain()));
        return std::move(*health);
    });
}

std::expected<insight::MonthlyReport, ApiReply> InsightApi::monthly_report(const InsightInputs& in,
                                                                           const std::optional<std::string>& month) {
    if (!in.store) return std::unexpected(store_off());
    const std::int64_t now = now_of(in);
    const std::string& zone = in.settings.report.timezone;
    const std::string text = month ? *month : insight::month_text(local_month(zone, now));
    if (auto parsed = insight::parse_report_month(text); !parsed)
        return std::unexpected(api_error(400, parsed.error().message));
    return insight_guarded([&]() -> std::expected<insight::MonthlyReport, ApiReply> {
        auto report = insight::build_monthly_report(*in.store, zone, in.settings.title, text, now);
        if (!report) return std::unexpected(api_error(400, report.error().chain()));
        return std::move(*report);
    });
}

ApiReply InsightApi::report_months(const InsightInputs& in) {
    if (!in.store) return store_off();
    const std::string& zone = in.settings.report.timezone;
    const std::int64_t now = now_of(in);
    return insight_guarded([&]() -> ApiReply {
        if (auto maintained = in.store->maintain(now); !maintained) return api_error(500, maintained.error().chain());
        // Only the hours' starts: every row would bring its whole histogram.
        auto hours = in.store->flow_hour_starts();
        if (!hours) return api_error(500, hours.error().chain());
        std::vector<std::string> months;
        // Each hour in the month its start falls in, as the report takes it.
        for (const auto ts : *hours) months.push_back(insight::month_text(local_month(zone, ts)));
        months.push_back(insight::month_text(local_month(zone, now)));
        std::sort(months.begin(), months.end());
        months.erase(std::unique(months.begin(), months.end()), months.end());
        std::reverse(months.begin(), months.end());
        nlohmann::json parts = nlohmann::json::array();
        for (const auto part : insight::kReportCsvParts) parts.push_back(part);
        return ApiReply{200, nlohmann::json{{"csv_parts", std::move(parts)}, {"months", months}, {"timezone", zone}}};
    });
}

http::Response InsightApi::monthly_report_download(const InsightInputs& in, const MonthlyReportQuery& query) {
    auto report = monthly_report(in, query.month);
    if (!report) return to_response(report.error());
    const std::string format = query.format.value_or("json");
    if (format == "json") return http::Response::json(200, insight::serialize_monthly_report(*report));
    if (format == "html") {
        http::Response out;
        out.body = insight::service_report_html(*report);
        out.set_header("Content-Type", "text/html; charset=utf-8");
        out.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        out.set_header("X-Content-Type-Options", "nosniff");
        out.set_header("Content-Disposition",
                       quoted_file_name("inline", fmt::format("service-report-{}.html", report->month)));
        return out;
    }
    if (format == "csv") {
        const std::string part = query.part.value_or("flows");
        auto csv = insight::service_report_csv(*report, part);
        if (!csv) return to_response(api_error(400, csv.error().message));
        http::Response out;
        out.body = std::move(*csv);
        out.set_header("Content-Type", "text/csv; charset=utf-8");
        out.set_header("X-Content-Type-Options", "nosniff");
        // The part is one of the five names by now, safe in the header.
        out.set_header("Content-Disposition",
                       quoted_file_name("attachment", fmt::format("service-report-{}-{}.csv", report->month, part)));
        return out;
    }
    return to_response(api_error(400, fmt::format("format must be json, html or csv, not '{}'", format)));
}

ApiReply InsightApi::send_monthly_report(const InsightInputs& in, const std::optional<SendReportBody>& body) {
    const telemetry::EmailAlertConfig* smtp = insight::report_smtp(in.settings);
    if (smtp == nullptr) return api_error(422, "no SMTP config: set insight.report.email or telemetry.alerts.email");
    const std::vector<std::string> recipients = insight::report_recipients(in.settings, *smtp);
    if (recipients.empty()) return api_error(422, "no recipients: set insight.report.recipients");
    std::optional<std::string> month = body ? body->month : std::nullopt;
    if (!month)
        month = insight::month_text(insight::previous_month(local_month(in.settings.report.timezone, now_of(in))));
    auto report = monthly_report(in, month);
    if (!report) return report.error();
    return insight_guarded([&]() -> ApiReply {
        const auto mail = insight::service_report_mail(*report);
        auto sent = (in.send ? in.send : insight::send_service_report_mail)(*smtp, recipients, mail);
        if (!sent) return api_error(502, "mail not sent: " + sent.error().chain());
        return ApiReply{200, nlohmann::json{{"detail", *sent}, {"month", report->month}, {"ok", true}}};
    });
}

void mount_insight_routes(RouteMount& mount) {
    // Building the document re-reads the event-type files.
    mount.on("GET", "/api/openapi/published",
             [](RouteCall& call) { return OpenapiApi::published(call.state, caller_identity(call).role); });
    mount.on("GET", "/api/openapi/published.yaml",
             [](RouteCall& call) { return OpenapiApi::published_yaml(call.state, caller_identity(call).role); });
    mount.on("GET", "/api/health/sla", [](RouteCall& call) {
        auto values = read_query(call.query, {"range"});
        if (!values) return std::move(values.error());
        std::optional<std::string> range;
        if (auto it = values->find("range"); it != values->end()) range = it->second;
        auto health = InsightApi::sla_health(InsightInputs::installed(), range);
        if (!health) return to_response(health.error());
        return http::Response::json(200, health->dump());
    });
    mount.on("GET", "/api/reports/months",
             [](RouteCall&) { return to_response(InsightApi::report_months(InsightInputs::installed())); });
    mount.on("GET", "/api/reports/monthly", [](RouteCall& call) {
        auto query = read_report_query(call.query);
        if (!query) return std::move(query.error());
        return InsightApi::monthly_report_download(InsightInputs::installed(), *query);
    });
    mount.on("POST", "/api/reports/monthly/send", [](RouteCall& call, ReplyFn done) {
        // Without a Content-Type the body is not read: the previous month.
        std::optional<SendReportBody> body;
        if (call.request.header("Content-Type")) {
            auto read = read_json_body<SendReportBody>(call.request);
            if (!read) return done(std::move(read.error()));
            body = std::move(*read);
        }
        // The mail waits on the SMTP server: on the pool for peer calls.
        answer_on_pool(
            call.state,
            [body = std::move(body)] {
                return to_response(InsightApi::send_monthly_report(InsightInputs::installed(), body));
            },
            std::move(done));
    });
}

}  // namespace kelm::api::routes
