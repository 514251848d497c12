// The ledger sides of a reconciliation case as its store keeps them: a JSON
// text column read back into the list.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "flow/reconcile/reconcile_report.hpp"

namespace kelm::pipeline::reconcile {

// One JSON array whose elements are objects (unknown keys skipped; `ledger`,
// `side` and `label` required) or arrays of exactly [ledger, side, label];
// every value a text.
Result<std::vector<CaseSide>> case_sides_from_json(std::string_view text);

}  // namespace kelm::pipeline::reconcile

namespace kelm::core {

template <>
struct RecordInfo<pipeline::reconcile::CaseSide> {
    using C = pipeline::reconcile::CaseSide;
    static constexpr std::string_view name = "CaseSide";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields =
        FieldList{field("ledger", &C::ledger).required(), field("side", &C::side).required(),
                   field("label", &C::label).required()};
};

}  // namespace kelm::core
