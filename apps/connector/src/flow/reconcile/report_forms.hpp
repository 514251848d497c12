// The JSON values of a reconcile report and its parts as the API, apps and
// stored cases show them: objects in byte order of their keys, absent or
// non-finite amounts as null.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "flow/reconcile/reconcile_report.hpp"

namespace kelm::pipeline::reconcile {

// [{difference, key, kind, left_amount, right_amount}].
nlohmann::json exceptions_to_json(const std::vector<Exception>& exceptions);
// {count, label, total}.
nlohmann::json side_summary_to_json(const SideSummary& side);
// Every member of the report, `exceptions`, `left` and `right` by the two
// conversions above.
nlohmann::json reconcile_report_to_json(const ReconcileReport& report);

// A float as a JSON value: null when absent, infinite or not a number.
nlohmann::json finite_or_null(const std::optional<double>& value);

}  // namespace kelm::pipeline::reconcile
