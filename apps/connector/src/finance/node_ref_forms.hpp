// The stored and shown forms of a list of node references: the go-live
// requests keep the list as a JSON text column and read it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "finance/posting_nodes.hpp"

namespace kelm::finance {

// Compact [{id, label, flow}] with the keys in that order, label and flow
// null when absent.
std::string node_refs_to_json_text(const std::vector<NodeRef>& refs);

// One JSON array whose elements are objects (unknown keys skipped, `id`
// required) or arrays of exactly [id, label, flow]; texts, with null for an
// absent label or flow.
Result<std::vector<NodeRef>> node_refs_from_json(std::string_view text);

}  // namespace kelm::finance

namespace kelm::core {

template <>
struct RecordInfo<finance::NodeRef> {
    using C = finance::NodeRef;
    static constexpr std::string_view name = "NodeRef";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields = FieldList{field("id", &C::id).required(), field("label", &C::label).write_null(),
                                                 field("flow", &C::flow).write_null()};
};

}  // namespace kelm::core
