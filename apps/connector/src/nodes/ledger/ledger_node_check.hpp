// The ledger node's settings check, shared by the flow validator and the
// node builder. The ledger and side names and the amount path stay in the
// settings record; the check keeps what it had to parse or default.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "nodes/ledger/ledger_node_spec.hpp"
#include "flow/template/template.hpp"

namespace date {
class time_zone;
}

namespace kelm::pipeline::nodes::ledger {

inline constexpr std::uint32_t kDefaultRetentionDays = 90;
inline constexpr std::uint32_t kMaxRetentionDays = 3650;

struct PreparedLedgerSettings {
    Template key;                 // at least one placeholder
    std::optional<Template> day;  // at least one placeholder; none: today
    std::optional<Template> reference;
    std::uint32_t retention_days = kDefaultRetentionDays;
    const date::time_zone* zone = nullptr;  // UTC when not given
    bool operator==(const PreparedLedgerSettings&) const = default;
};

// Checks `ledger`, `side`, `key`, `day`, `reference`, `amount`,
// `retention_days` and `timezone` in that order; the first failure is the
// error.
Result<PreparedLedgerSettings> check_ledger_node(const LedgerNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::ledger
