// The line report written straight to text: members in the records' field
// order, not sorted; floats that are not finite as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "assurance/engine/line_report.hpp"

namespace kelm::assurance {

nlohmann::ordered_json serialize_printer_stats(const ReportPrinter& printer);
nlohmann::ordered_json line_report_to_json(const LineReport& report);
// The same written by the service's JSON writer, members in field order.
std::string line_report_json_text(const LineReport& report);

}  // namespace kelm::assurance
