// Settings of a join node, which closes a fork: how the branches' results
// are merged, what each contributes, where the merged value goes and how
// long the fork may take. The flow engine does the joining; the node only
// carries these settings, checked once when the flow is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::join {

struct JoinNodeSpec {
    std::string id;
    std::optional<std::string> merge;  // absent or blank: "array"
    std::optional<std::string> pick;   // absent or blank: the whole record
    std::optional<std::string> into;   // absent or blank: the merged value is the record
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const JoinNodeSpec&) const = default;
};

inline constexpr std::uint64_t kJoinDefaultTimeoutMs = 10000;
inline constexpr std::uint64_t kJoinMaxTimeoutMs = 600000;

}  // namespace kelm::pipeline::nodes::join

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread; a
// null counts as absent for every member but `id`.
template <>
struct RecordInfo<pipeline::nodes::join::JoinNodeSpec> {
    using R = pipeline::nodes::join::JoinNodeSpec;
    static constexpr std::string_view name = "JoinNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(), field("merge", &R::merge),           field("pick", &R::pick),
        field("into", &R::into),        field("timeout_ms", &R::timeout_ms),
    };
};

extern template Result<pipeline::nodes::join::JoinNodeSpec> read_value<pipeline::nodes::join::JoinNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::join::JoinNodeSpec>(JsonWriter&,
                                                                      const pipeline::nodes::join::JoinNodeSpec&);

}  // namespace kelm::core
