// Settings of a pass node, the neutral step of a route that hands every
// record on unchanged. The flow-only link and sub-flow kinds compile as
// pass nodes too.
#pragma once

#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::pass {

struct PassNodeSpec {
    std::string id;
    bool operator==(const PassNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::pass

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
template <>
struct RecordInfo<pipeline::nodes::pass::PassNodeSpec> {
    using R = pipeline::nodes::pass::PassNodeSpec;
    static constexpr std::string_view name = "PassNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
    };
};

extern template Result<pipeline::nodes::pass::PassNodeSpec> read_value<pipeline::nodes::pass::PassNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::pass::PassNodeSpec>(JsonWriter&,
                                                                      const pipeline::nodes::pass::PassNodeSpec&);

}  // namespace kelm::core
