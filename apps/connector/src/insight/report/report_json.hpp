// The monthly report's JSON form: every member under its field's name in
// the record's field order, non-finite numbers as null.
#pragma once

#include <string>

#include "insight/report/monthly_report.hpp"

namespace kelm::insight {

std::string serialize_monthly_report(const MonthlyReport& report);

}  // namespace kelm::insight
