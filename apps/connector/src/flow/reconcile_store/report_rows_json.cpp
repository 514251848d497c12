/*
 * Renders report summaries and ledger tallies as JSON objects whose keys repeat the field names,
 * passing nested sides and the tally total through helpers from `reconcile`.
 */
#include <nlohmann/json.hpp>

#include "flow/reconcile/report_forms.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::pipeline::reconcile_store {

nlohmann::json ReconcileReportSummary::to_json() const {
    // Each inner pair starts with a string, so nlohmann builds an object; one non-string key would
    // turn the whole result into an array.
    return {{"amount_mismatch", amount_mismatch},
            {"created_at", created_at},
            {"day", day},
            {"exceptions", exceptions},
            {"id", id},
            {"left", reconcile::side_summary_to_json(left)},
            {"matched", matched},
            {"missing_left", missing_left},
            {"missing_right", missing_right},
            {"name", name},
            {"ok", ok},
            {"right", reconcile::side_summary_to_json(right)}};
}

nlohmann::json LedgerTallyRow::to_json() const {
    return {{"count", count},
            {"day", day},
            {"ledger", ledger},
            {"side", side},
            {"total", reconcile::finite_or_null(total)}};
}

}  // namespace kelm::pipeline::reconcile_store
