// Settings of a filter node: a condition in the transform DSL that keeps a
// record when it holds and ends it otherwise. The condition is kept as
// written and compiled when the flow is built.
#pragma once

#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::filter {

struct FilterNodeSpec {
    std::string id;
    std::string when;
    bool operator==(const FilterNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::filter

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
template <>
struct RecordInfo<pipeline::nodes::filter::FilterNodeSpec> {
    using R = pipeline::nodes::filter::FilterNodeSpec;
    static constexpr std::string_view name = "FilterNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("when", &R::when).required(),
    };
};

extern template Result<pipeline::nodes::filter::FilterNodeSpec> read_value<pipeline::nodes::filter::FilterNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::filter::FilterNodeSpec>(
    JsonWriter&, const pipeline::nodes::filter::FilterNodeSpec&);

}  // namespace kelm::core
