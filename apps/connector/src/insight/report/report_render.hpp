// The monthly report as people read it: one CSV table per part and one
// self-contained printable HTML page, fixed to the byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "insight/report/monthly_report.hpp"

namespace kelm::insight {

inline constexpr std::array<std::string_view, 5> kReportCsvParts = {"flows", "systems", "daily", "breaches",
                                                                    "incidents"};

// Any field opening with "=", "+", "-", "@", a tab or a carriage return gets
// an apostrophe, numbers included (unlike core::csv_field); then quoting;
// the line ends in CR LF.
std::string csv_line(const std::vector<std::string>& fields);

std::string html_escape(std::string_view text);
// Cells go in as given; no row: the escaped sentence as a muted paragraph.
std::string html_table(const std::vector<std::string_view>& headers, const std::vector<std::vector<std::string>>& rows,
                       std::string_view empty_sentence);
std::string group_thousands(std::uint64_t value);
// "YYYY-MM-DD HH:MM" in the zone (UTC when the name matches none); empty
// outside the calendar.
std::string format_local_minute(std::int64_t ms, std::string_view zone_name);
std::vector<std::string> report_row_cells(const ReportRow& row, bool flow_row);

// "part must be one of flows, systems, daily, breaches, incidents, not '<part>'"
Result<std::string> service_report_csv(const MonthlyReport& report, std::string_view part);
std::string service_report_html(const MonthlyReport& report);

}  // namespace kelm::insight
