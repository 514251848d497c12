/*
 * Turns a list of ledger rows into a JSON array, one object per row in the order given; each
 * object carries the same nine keys whether or not a value is present.
 */
#include "flow/reconcile_store/ledger_entry.hpp"

#include <nlohmann/json.hpp>

#include "flow/reconcile/report_forms.hpp"

namespace kelm::pipeline::reconcile_store {

nlohmann::json ledger_entries_to_json(const std::vector<LedgerEntry>& entries) {
    // Made an array up front: a default JSON value is null, so an empty list would otherwise come
    // out as null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : entries) {
        out.push_back({{"amount", reconcile::finite_or_null(e.amount)},
                       {"day", e.day},
                       {"first_seen", e.first_seen},
                       {"key", e.key},
                       {"last_seen", e.last_seen},
                       {"ledger", e.ledger},
                       {"reference", e.reference ? nlohmann::json(*e.reference) : nlohmann::json(nullptr)},
                       {"seen", e.seen},
                       {"side", e.side}});
    }
    return out;
}

}  // namespace kelm::pipeline::reconcile_store
