// The monthly service report: one calendar month of the service in the
// report's time zone, built from the hour buckets, incidents and alert log
// of insight.db. Rendering, mail and the API work on this record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "flow/model/sla_target.hpp"
#include "insight/report/report_calendar.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

struct ReportTotals {
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    std::uint64_t retries = 0;
    double availability = 100;
    double p95_ms = 0;
    std::uint64_t flows_with_target = 0;
    std::uint64_t flows_met = 0;
    std::uint64_t breaches = 0;
    std::uint64_t incidents = 0;
};

struct ReportRow {
    std::string key;
    std::string name;
    std::string kind;
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    std::uint64_t retries = 0;
    double availability = 100;
    double avg_ms = 0;
    double p50_ms = 0;
    double p95_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    std::optional<pipeline::model::SlaTarget> target;
    std::optional<bool> met;
    std::uint64_t breaches = 0;
    std::int64_t breach_minutes = 0;
};

struct ReportDay {
    std::string date;
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    double availability = 100;
};

struct ReportBreach {
    std::string flow;
    std::string name;
    std::string metric;
    std::int64_t opened_at = 0;
    std::optional<std::int64_t> closed_at;
    std::int64_t minutes = 0;
    std::string detail;
};

using ReportIncident = AlertLogEntry;

struct MonthlyReport {
    std::string month;
    std::string title;
    std::string timezone;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int64_t generated_at = 0;
    bool partial = false;
    ReportTotals totals;
    std::vector<ReportRow> flows;
    std::vector<ReportRow> systems;
    std::vector<ReportDay> days;
    std::vector<ReportBreach> breaches;
    std::vector<ReportIncident> incidents;
};

inline constexpr std::size_t kReportIncidentLimit = 500;

// (requests - errors) * 100 / requests in two decimals; 100 without runs.
double availability_pct(std::uint64_t requests, std::uint64_t errors);

// One key's total as a row without target, judgement or breaches.
ReportRow report_row(std::string key, std::string name, std::string kind, const KeyTotal& total);

// Blocking: maintains the store, then reads the month's hours, incidents
// and alerts.
Result<MonthlyReport> build_monthly_report(InsightStore& store, std::string_view zone_name, std::string_view title,
                                           std::string_view month_text, std::int64_t now_ms);

}  // namespace kelm::insight
