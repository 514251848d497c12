// The line report: per window (the day, each shift) and per line and
// printer, the jobs with their outcome and verification, the down and fault
// time from the printer state events, and the availability that leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>

#include "assurance/engine/report_zone.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
#include "printer/joblog/job_log.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::assurance {

using printer::JobCounts;

struct ReportPrinter {
    std::string printer_id;
    JobCounts counts;
    std::optional<double> verification_rate;
    std::int64_t down_secs = 0, fault_secs = 0, downtime_secs = 0;
    double availability_pct = 100.0;
};

struct ReportLine {
    // Absent: the jobs recorded without a line.
    std::optional<std::string> line;
    JobCounts counts;
    std::optional<double> verification_rate;
    double failure_rate_pct = 0.0;
    std::int64_t downtime_secs = 0;
    // While at least one printer was down or in fault.
    std::int64_t line_downtime_secs = 0;
    double availability_pct = 100.0;
    std::vector<ReportPrinter> printers;
};

struct ReportWindow {
    std::string name, from, to;
    // The report instant lies before `to`.
    bool open = false;
    JobCounts totals;
    std::vector<ReportLine> lines;
};

struct LineReport {
    std::string day, timezone, generated_at;
    std::vector<ReportWindow> windows;
};

void add_job_counts(JobCounts& into, const JobCounts& counts);
// verified / (verified + unverified), absent when both are 0.
std::optional<double> verification_rate_of(const JobCounts& counts);

// Blocking: one statement group at a time under the job log's lock.
// `configured` lists every configured line with its printers; `now` is the
// report instant.
Result<LineReport> build_line_report(printer::JobLog& job_log, const std::string& timezone, date::year_month_day day,
                                     const std::vector<ReportWindowSpec>& windows,
                                     const std::vector<printer::LinePrinters>& configured,
                                     const std::optional<std::string>& line_filter, const core::Instant& now);

}  // namespace kelm::assurance
