/*
 * Renders a whole report as one JSON object, with the two sides and the exception list built by
 * the helpers and nested inside. Amounts, totals and the tolerance all pass through
 * `finite_or_null`, so none reaches the JSON as NaN or infinity.
 */
#include "flow/reconcile/report_forms.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::reconcile {

nlohmann::json finite_or_null(const std::optional<double>& value) {
    // Absence is tested first, so the dereference happens only on a held value.
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

nlohmann::json exceptions_to_json(const std::vector<Exception>& exceptions) {
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : exceptions) {
        out.push_back({{"difference", finite_or_null(e.difference)},
                       {"key", e.key},
                       {"kind", std::string(exception_kind_word(e.kind))},
                       {"left_amount", finite_or_null(e.left_amount)},
                       {"right_amount", finite_or_null(e.right_amount)}});
    }
    return out;
}

nlohmann::json side_summary_to_json(const SideSummary& side) {
    return {{"count", side.count}, {"label", side.label}, {"total", finite_or_null(side.total)}};
}

nlohmann::json reconcile_report_to_json(const ReconcileReport& report) {
    // Each inner pair starts with a string, so the braces build an object, not an array of arrays.
    return {{"amount_mismatch", report.amount_mismatch},
            {"created_at", report.created_at},
            {"day", report.day},
            {"exceptions", exceptions_to_json(report.exceptions)},
            {"id", report.id},
            {"left", side_summary_to_json(report.left)},
            {"matched", report.matched},
            {"missing_left", report.missing_left},
            {"missing_right", report.missing_right},
            {"name", report.name},
            {"ok", report.ok},
            {"right", side_summary_to_json(report.right)},
            {"tolerance", finite_or_null(report.tolerance)},
            {"truncated", report.truncated}};
}

}  // namespace kelm::pipeline::reconcile
