// The line report as CSV (one row per printer and one per line total) and
// as a printable HTML page; the routes and the MCP tools share them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assurance/engine/line_report.hpp"

namespace kelm::assurance {

inline constexpr std::string_view kLineReportCsvHeader =
    "window,from,to,line,printer,jobs,ok,failed,verified,unverified,pending,verification_rate_pct,failure_rate_pct,"
    "down_seconds,fault_seconds,downtime_seconds,line_downtime_seconds,availability_pct\r\n";

// The rates and seconds the caller renders (empty where a row has none).
struct ReportCsvFigures {
    std::optional<double> verification_rate;
    std::string failure_rate_pct, down_seconds, fault_seconds;
    std::int64_t downtime_seconds = 0;
    std::string line_downtime_seconds;
    double availability_pct = 100.0;
};

std::string line_report_csv_row(const ReportWindow& window, const std::optional<std::string>& line,
                                std::string_view printer, const JobCounts& counts, const ReportCsvFigures& figures);
std::string line_report_csv(const LineReport& report);
std::string line_report_html(const LineReport& report);
// H:MM:SS, the hours unbounded.
std::string report_duration(std::int64_t seconds);

}  // namespace kelm::assurance
