// Settings of a branch node: an ordered list of rules, each an output port
// and a condition in the transform DSL; the first rule that holds picks the
// port, and a record no rule takes leaves on "else". Conditions are kept as
// written and compiled when the flow is built.
#pragma once

#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::branch {

struct BranchRule {
    std::string port;
    std::string when;
    bool operator==(const BranchRule&) const = default;
};

struct BranchNodeSpec {
    std::string id;
    // In the order they are tried; an empty list sends every record to "else".
    std::vector<BranchRule> branches;
    bool operator==(const BranchNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::branch

namespace kelm::core {

template <>
struct RecordInfo<pipeline::nodes::branch::BranchRule> {
    using R = pipeline::nodes::branch::BranchRule;
    static constexpr std::string_view name = "BranchRule";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("port", &R::port).required(),
        field("when", &R::when).required(),
    };
};

// Other members of the node object (its `type` among them) pass unread.
template <>
struct RecordInfo<pipeline::nodes::branch::BranchNodeSpec> {
    using R = pipeline::nodes::branch::BranchNodeSpec;
    static constexpr std::string_view name = "BranchNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("branches", &R::branches).required(),
    };
};

extern template Result<pipeline::nodes::branch::BranchNodeSpec> read_value<pipeline::nodes::branch::BranchNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::branch::BranchNodeSpec>(
    JsonWriter&, const pipeline::nodes::branch::BranchNodeSpec&);

}  // namespace kelm::core
