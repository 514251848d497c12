// One side of a reconciliation: a side of the hub-side ledger (`ledger` +
// `side`) or an array of rows carried by the record (`from` + `key`, with an
// optional `amount`). The settings keep what was written; the side check
// decides the kind, checks it and gives the side its label.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::reconcile {

// Every member is optional: which ones hold something decides the kind.
struct SideSpec {
    std::optional<std::string> ledger;
    std::optional<std::string> side;
    std::optional<std::string> from;    // dot path of the array of rows
    std::optional<std::string> key;     // dot path of a row's key
    std::optional<std::string> amount;  // dot path of a row's amount; blank counts as absent
    std::optional<std::string> label;   // the side's name in the report
    bool operator==(const SideSpec&) const = default;
};

// The rows one ledger and side tallied.
struct LedgerSide {
    std::string ledger;
    std::string side;
    bool operator==(const LedgerSide&) const = default;
};

// The elements of an array in the record; paths are trimmed.
struct RecordSide {
    std::string from;
    std::string key;
    std::optional<std::string> amount;
    bool operator==(const RecordSide&) const = default;
};

using ReconcileSide = std::variant<LedgerSide, RecordSide>;

struct CheckedSide {
    ReconcileSide side;
    std::string label;
    bool operator==(const CheckedSide&) const = default;
};

// Checks one side named `name` ("left" or "right" in messages): the label,
// the kind, then the ledger names or the record paths. The label is the
// trimmed `label`, else the `side` name of a ledger side, else
// `default_label`. Fails with the first message.
Result<CheckedSide> check_reconcile_side(const SideSpec& spec, std::string_view name, std::string_view default_label);

}  // namespace kelm::pipeline::nodes::reconcile

namespace kelm::core {

// Unknown members pass unread; the members may also come as a list in
// declared order. Written back, only the members that were given.
template <>
struct RecordInfo<pipeline::nodes::reconcile::SideSpec> {
    using R = pipeline::nodes::reconcile::SideSpec;
    static constexpr std::string_view name = "SideSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("ledger", &R::ledger), field("side", &R::side),     field("from", &R::from),
        field("key", &R::key),       field("amount", &R::amount), field("label", &R::label),
    };
};

extern template Result<pipeline::nodes::reconcile::SideSpec> read_value<pipeline::nodes::reconcile::SideSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::reconcile::SideSpec>(JsonWriter&,
                                                                       const pipeline::nodes::reconcile::SideSpec&);

}  // namespace kelm::core
