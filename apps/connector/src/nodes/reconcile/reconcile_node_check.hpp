// The reconcile node's settings check, shared by the flow validator and the
// node builder: the two checked sides with their labels, the day, the
// amount tolerance, the cap on listed exceptions and the time zone.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "nodes/reconcile/reconcile_node_spec.hpp"
#include "nodes/reconcile/reconcile_side.hpp"
#include "flow/template/template.hpp"

namespace date {
class time_zone;
}

namespace kelm::pipeline::nodes::reconcile {

inline constexpr std::uint64_t kDefaultMaxExceptions = 1000;
inline constexpr std::uint64_t kMaxMaxExceptions = 50000;
inline constexpr double kMaxTolerance = 1e9;

struct PreparedReconcileSettings {
    CheckedSide left;
    CheckedSide right;
    std::optional<Template> day;  // at least one placeholder; none: yesterday
    // Amount units times 1000000, so that amounts in micro-units compare
    // exactly against it.
    std::int64_t tolerance_micro = 0;
    std::uint64_t max_exceptions = kDefaultMaxExceptions;
    const date::time_zone* zone = nullptr;  // UTC when not given
    bool operator==(const PreparedReconcileSettings&) const = default;
};

// Checks `name`, the two sides, that they differ in side and label, then
// `day`, `tolerance`, `max_exceptions` and `timezone`; the first failure is
// the error.
Result<PreparedReconcileSettings> check_reconcile_node(const ReconcileNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::reconcile
