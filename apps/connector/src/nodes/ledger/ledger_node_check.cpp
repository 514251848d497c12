/*
 * Checks a ledger node's settings one after another and gathers the parsed templates, the zone and
 * the retention. The first failing rule returns its message at once, so the order of the blocks
 * decides which error a user sees when several settings are wrong.
 */
#include "nodes/ledger/ledger_node_check.hpp"

#include <utility>

#include <fmt/format.h>

#include "flow/model/setting_checks.hpp"

namespace kelm::pipeline::nodes::ledger {

Result<PreparedLedgerSettings> check_ledger_node(const LedgerNodeSpec& spec) {
    PreparedLedgerSettings out;
    if (auto r = model::check_ledger_name("ledger", spec.ledger); !r) return fail(std::move(r.error()));
    if (auto r = model::check_ledger_name("side", spec.side); !r) return fail(std::move(r.error()));

    auto key = model::parse_placeholder_template("key", spec.key, ": every record would share one key");
    if (!key) return fail(std::move(key.error()));
    out.key = std::move(*key);

    // A day that is not given leaves `out.day` empty, which the node takes as today; one that is
    // given must hold a placeholder.
    if (auto given = model::given_text(spec.day)) {
        auto day = model::parse_placeholder_template("day", *given, " (omit it to use today)");
        if (!day) return fail(std::move(day.error()));
        out.day = std::move(*day);
    }

    auto reference = model::parse_optional_template("reference", spec.reference);
    if (!reference) return fail(std::move(reference.error()));
    out.reference = std::move(*reference);

    // Checked trimmed, so that a path whose blank hides an empty segment
    // (" .total", "total. ") is refused here rather than failing every
    // record; a blank amount counts as not given.
    if (auto amount = model::given_text(spec.amount))
        if (auto r = model::check_field_path("`amount`: ", *amount); !r) return fail(std::move(r.error()));

    // The default is filled in before the range check: absent becomes 90 and passes, while an
    // explicit 0 is refused.
    out.retention_days = spec.retention_days.value_or(kDefaultRetentionDays);
    if (out.retention_days < 1 || out.retention_days > kMaxRetentionDays)
        return fail(fmt::format("`retention_days` must be between 1 and {}", kMaxRetentionDays));

    // On success the result carries the zone itself, not an error.
    auto zone = model::timezone_error(spec.timezone);
    if (!zone) return fail(std::move(zone.error()));
    out.zone = *zone;
    return out;
}

}  // namespace kelm::pipeline::nodes::ledger
