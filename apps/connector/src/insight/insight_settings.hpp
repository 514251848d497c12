// The `insight` section: the metrics endpoint, service-level recording and
// judging, export to SIEM systems and the monthly service report with its
// scheduled mail. Every key is optional; a null nested record reads as
// an empty mapping, so defaults apply key by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "siem/siem_settings.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::insight {

struct MetricsConfig {
    bool enabled = false;
    bool operator==(const MetricsConfig&) const = default;
};

struct SlaConfig {
    bool enabled = true;
    std::uint32_t minute_retention_hours = 48;
    std::uint32_t hour_retention_days = 90;
    std::uint64_t flush_secs = 10;
    std::uint64_t evaluate_secs = 60;
    // Used only where a flow's own target leaves them out.
    std::uint32_t window_minutes = 15;
    std::uint64_t min_requests = 5;
    bool operator==(const SlaConfig&) const = default;
};

struct ReportSchedule {
    bool enabled = false;
    std::uint32_t day_of_month = 1;
    std::uint32_t hour = 6;  // in the report's time zone
    bool operator==(const ReportSchedule&) const = default;
};

struct ReportConfig {
    std::string timezone = "UTC";
    ReportSchedule schedule;
    // Empty: the `to` list of the SMTP settings in use.
    std::vector<std::string> recipients;
    // None: the e-mail channel of the alert settings.
    std::optional<telemetry::EmailAlertConfig> email;
    std::optional<std::string> title;  // none or blank: the connector's name
    bool operator==(const ReportConfig&) const = default;
};

struct InsightConfig {
    MetricsConfig metrics;
    SlaConfig sla;
    siem::SiemConfig siem;
    ReportConfig report;
    bool operator==(const InsightConfig&) const = default;
};

}  // namespace kelm::insight

namespace kelm::core {

template <>
struct RecordInfo<insight::MetricsConfig> {
    static constexpr std::string_view name = "MetricsConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("enabled", &insight::MetricsConfig::enabled)};
};

template <>
struct RecordInfo<insight::SlaConfig> {
    using R = insight::SlaConfig;
    static constexpr std::string_view name = "SlaConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled),
        field("minute_retention_hours", &R::minute_retention_hours),
        field("hour_retention_days", &R::hour_retention_days),
        field("flush_secs", &R::flush_secs),
        field("evaluate_secs", &R::evaluate_secs),
        field("window_minutes", &R::window_minutes),
        field("min_requests", &R::min_requests),
    };
};

template <>
struct RecordInfo<insight::ReportSchedule> {
    using R = insight::ReportSchedule;
    static constexpr std::string_view name = "ReportSchedule";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("enabled", &R::enabled), field("day_of_month", &R::day_of_month), field("hour", &R::hour)};
};

template <>
struct RecordInfo<insight::ReportConfig> {
    using R = insight::ReportConfig;
    static constexpr std::string_view name = "ReportConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("timezone", &R::timezone), field("schedule", &R::schedule),
                   field("recipients", &R::recipients), field("email", &R::email), field("title", &R::title)};
};

template <>
struct RecordInfo<insight::InsightConfig> {
    using R = insight::InsightConfig;
    static constexpr std::string_view name = "InsightConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("metrics", &R::metrics), field("sla", &R::sla),
                                                 field("siem", &R::siem), field("report", &R::report)};
};

extern template Result<insight::InsightConfig> read_value<insight::InsightConfig>(ValueSource&, NullPolicy);
extern template void write_value<insight::InsightConfig>(JsonWriter&, const insight::InsightConfig&);

}  // namespace kelm::core
