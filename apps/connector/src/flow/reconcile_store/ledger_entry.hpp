// One row of the ledger entries as the reconciliation store's readers hand
// it on, and the JSON value of a list of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::pipeline::reconcile_store {

struct LedgerEntry {
    std::optional<double> amount;
    std::string ledger;
    std::string side;
    std::string key;
    std::string day;
    std::string first_seen;
    std::string last_seen;
    std::optional<std::string> reference;
    std::int64_t seen = 0;  // how many times the entry was recorded
    bool operator==(const LedgerEntry&) const = default;
};

// [{amount, day, first_seen, key, last_seen, ledger, reference, seen, side}],
// amount and reference null when absent, a non-finite amount null.
nlohmann::json ledger_entries_to_json(const std::vector<LedgerEntry>& entries);

}  // namespace kelm::pipeline::reconcile_store
