/*
 * Turns the settings of one compared side into either a ledger side or a record side, with a label
 * that is never empty as long as the default isn't. `check_reconcile_side` picks the kind from the
 * members that are filled in, hands over to the matching helper and then settles the label. Errors
 * come back as results that name the setting at fault, and the first one found ends the check.
 */
#include "nodes/reconcile/reconcile_side.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/setting_checks.hpp"

namespace kelm::pipeline::nodes::reconcile {

namespace {

// Blank text counts as not given, so an empty member doesn't select a kind of side.
bool holds_something(const std::optional<std::string>& text) {
    return text && !core::is_blank(*text);
}

// Trims first, so ` rows ` is checked and kept as `rows`. The parsed path is used only for the
// check; the text is what is returned.
Result<std::string> checked_path(std::string_view name, std::string_view field, const std::string& text) {
    auto path = core::trim_unicode(text);
    if (auto r = model::parse_field_path(path); !r)
        return fail(fmt::format("`{}.{}`: {}", name, field, r.error().message));
    return std::string(path);
}

// Both names are kept exactly as written, without trimming, once the name check accepts them.
Result<ReconcileSide> ledger_side(const SideSpec& spec, std::string_view name) {
    if (!spec.ledger || !spec.side) return fail(fmt::format("`{}` needs both `ledger` and `side`", name));
    if (auto r = model::check_ledger_name(fmt::format("{}.ledger", name), *spec.ledger); !r)
        return fail(std::move(r.error()));
    if (auto r = model::check_ledger_name(fmt::format("{}.side", name), *spec.side); !r)
        return fail(std::move(r.error()));
    return LedgerSide{*spec.ledger, *spec.side};
}

Result<ReconcileSide> record_side(const SideSpec& spec, std::string_view name) {
    if (!holds_something(spec.from) || !holds_something(spec.key))
        return fail(fmt::format("`{}` needs both `from` (the array) and `key`", name));
    RecordSide out;
    auto from = checked_path(name, "from", *spec.from);
    if (!from) return fail(std::move(from.error()));
    out.from = std::move(*from);
    auto key = checked_path(name, "key", *spec.key);
    if (!key) return fail(std::move(key.error()));
    out.key = std::move(*key);
    // `amount` is optional: absent or blank leaves it unset, and the side is then compared by key
    // alone.
    if (holds_something(spec.amount)) {
        auto amount = checked_path(name, "amount", *spec.amount);
        if (!amount) return fail(std::move(amount.error()));
        out.amount = std::move(*amount);
    }
    return out;
}

}  // namespace

Result<CheckedSide> check_reconcile_side(const SideSpec& spec, std::string_view name, std::string_view default_label) {
    // A view into `spec`, copied only when the result is built.
    auto label = spec.label ? core::trim_unicode(*spec.label) : std::string_view{};
    // Characters, not bytes: a label is free text shown in reports.
    if (model::text_chars(label) > 64) return fail(fmt::format("`{}.label` is longer than 64 characters", name));

    // One filled member is enough to choose the kind, so a half-written side gets the precise
    // message: `ledger` without `side` is told it needs both, not that a side is missing
    // altogether.
    const bool ledger = holds_something(spec.ledger) || holds_something(spec.side);
    const bool record = holds_something(spec.from) || holds_something(spec.key);
    if (ledger && record) {
        return fail(
            fmt::format("`{}` mixes a ledger side (`ledger`+`side`) with a record side (`from`+`key`): use one", name));
    }
    if (!ledger && !record) {
        return fail(
            fmt::format("`{}` needs a ledger side (`ledger` + `side`) or a record side (`from` + `key`)", name));
    }
    auto side = ledger ? ledger_side(spec, name) : record_side(spec, name);
    if (!side) return fail(std::move(side.error()));

    CheckedSide out{std::move(*side), std::string(label)};
    // A ledger side is shown under its own side name, such as `doku`; a record side has no such
    // name and takes the caller's default. The name is read from `out`, since `side` has been
    // moved from.
    if (out.label.empty()) {
        if (const auto* l = std::get_if<LedgerSide>(&out.side))
            out.label = l->side;
        else
            out.label = std::string(default_label);
    }
    return out;
}

}  // namespace kelm::pipeline::nodes::reconcile

namespace kelm::core {

template Result<pipeline::nodes::reconcile::SideSpec> read_value<pipeline::nodes::reconcile::SideSpec>(ValueSource&,
                                                                                                       NullPolicy);
template void write_value<pipeline::nodes::reconcile::SideSpec>(JsonWriter&,
                                                                const pipeline::nodes::reconcile::SideSpec&);

}  // namespace kelm::core
