// The insight routes: the SLA health view and the monthly service report as
// JSON, HTML or CSV, its months, and mailing it now. The operations are
// plain functions over their inputs, so the MCP tools answer as the routes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "core/record.hpp"
#include "http/http_message.hpp"
#include "insight/report/monthly_report.hpp"
#include "insight/report/report_schedule.hpp"
#include "insight/report/report_settings.hpp"

namespace kelm::api::routes {

class RouteMount;

inline constexpr std::string_view kSlaRecordingOff =
    "SLA recording is off: set insight.sla.enabled (default) and make sure <data_dir>/insight.db can be opened";

struct MonthlyReportQuery {
    std::optional<std::string> month;
    std::optional<std::string> format;
    std::optional<std::string> part;
};

struct SendReportBody {
    std::optional<std::string> month;
};

// What the operations read: the installed store and report settings, the
// clock and the mail sender of the running service unless a caller sets
// others.
struct InsightInputs {
    std::shared_ptr<insight::InsightStore> store;
    insight::ReportSettings settings;
    std::function<std::int64_t()> now_ms;
    insight::ReportSender send;

    static InsightInputs installed();
};

// Each operation does its store work where it is called: the routes call
// them on the pool for blocking work.
struct InsightApi {
    static std::expected<nlohmann::ordered_json, ApiReply> sla_health(const InsightInputs& in,
                                                                      const std::optional<std::string>& range);
    static std::expected<insight::MonthlyReport, ApiReply> monthly_report(const InsightInputs& in,
                                                                          const std::optional<std::string>& month);
    static ApiReply report_months(const InsightInputs& in);
    static http::Response monthly_report_download(const InsightInputs& in, const MonthlyReportQuery& query);
    static ApiReply send_monthly_report(const InsightInputs& in, const std::optional<SendReportBody>& body);
};

void mount_insight_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::SendReportBody> {
    using R = api::routes::SendReportBody;
    static constexpr std::string_view name = "SendReportBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("month", &R::month)};
};

extern template Result<api::routes::SendReportBody> read_value<api::routes::SendReportBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
