/*
 * Turns the raw node settings into the prepared form the node runs on, stopping at the first rule
 * that fails. The sides are checked one by one before they are compared, since the comparison
 * needs their resolved kinds and labels. Optional settings get their defaults here.
 */
#include "nodes/reconcile/reconcile_node_check.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "flow/model/setting_checks.hpp"

namespace kelm::pipeline::nodes::reconcile {

Result<PreparedReconcileSettings> check_reconcile_node(const ReconcileNodeSpec& spec) {
    PreparedReconcileSettings out;
    if (auto r = model::check_ledger_name("name", spec.name); !r) return fail(std::move(r.error()));

    auto left = check_reconcile_side(spec.left, "left", "left");
    if (!left) return fail(std::move(left.error()));
    out.left = std::move(*left);
    auto right = check_reconcile_side(spec.right, "right", "right");
    if (!right) return fail(std::move(right.error()));
    out.right = std::move(*right);

    // Labels play no part in this comparison. Record sides give null and skip it.
    const auto* left_ledger = std::get_if<LedgerSide>(&out.left.side);
    const auto* right_ledger = std::get_if<LedgerSide>(&out.right.side);
    if (left_ledger && right_ledger && *left_ledger == *right_ledger)
        return fail("`left` and `right` are the same ledger side: nothing to compare");
    // Ledgers `payments` and `refunds` with side `doku` both get the label `doku`, and reports
    // could not tell them apart.
    if (out.left.label == out.right.label)
        return fail(fmt::format("`left` and `right` are both called '{}': give them a `label`", out.left.label));

    // Blank text counts as not given, which leaves `day` unset.
    if (auto given = model::given_text(spec.day)) {
        auto day = model::parse_placeholder_template("day", *given, " (omit it for yesterday)");
        if (!day) return fail(std::move(day.error()));
        out.day = std::move(*day);
    }

    const double tolerance = spec.tolerance.value_or(0.0);
    // NaN is false in both range comparisons, so the finiteness test has to catch it.
    if (!std::isfinite(tolerance) || tolerance < 0 || tolerance > kMaxTolerance)
        return fail("`tolerance` must be a number between 0 and 1000000000");
    // llround rounds half away from zero; the bound keeps it inside 64 bits.
    out.tolerance_micro = std::llround(tolerance * 1e6);

    out.max_exceptions = spec.max_exceptions.value_or(kDefaultMaxExceptions);
    if (out.max_exceptions < 1 || out.max_exceptions > kMaxMaxExceptions)
        return fail(fmt::format("`max_exceptions` must be between 1 and {}", kMaxMaxExceptions));

    auto zone = model::timezone_error(spec.timezone);
    if (!zone) return fail(std::move(zone.error()));
    out.zone = *zone;
    return out;
}

}  // namespace kelm::pipeline::nodes::reconcile
