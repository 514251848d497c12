// Settings of a dedupe node: the key template that names a record, how long
// a settled key is remembered, the namespace nodes share keys in, and what a
// record whose key cannot be rendered does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/setting_forms.hpp"
#include "flow/model/on_missing.hpp"

namespace kelm::pipeline::nodes::dedupe {

using model::OnMissing;

// Seven days.
inline constexpr std::uint64_t kDefaultDedupeTtlSecs = 604800;
inline constexpr std::size_t kMaxDedupeScopeBytes = 128;

struct DedupeNodeSpec {
    std::string id;
    std::string key;                   // a ${path} template
    std::optional<core::Ttl> ttl;      // absent: kDefaultDedupeTtlSecs
    std::optional<std::string> scope;  // absent or blank: the node id
    OnMissing on_missing = OnMissing::fail;
    bool operator==(const DedupeNodeSpec&) const = default;
};

// The trimmed `scope`, or the node id when it is absent or blank; fails with
// "`scope` is longer than 128 characters".
Result<std::string> dedupe_scope(const DedupeNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::dedupe

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
// Written back, `ttl` and `scope` only when present.
template <>
struct RecordInfo<pipeline::nodes::dedupe::DedupeNodeSpec> {
    using R = pipeline::nodes::dedupe::DedupeNodeSpec;
    static constexpr std::string_view name = "DedupeNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(), field("key", &R::key).required(),    field("ttl", &R::ttl),
        field("scope", &R::scope),      field("on_missing", &R::on_missing),
    };
};

extern template Result<pipeline::nodes::dedupe::DedupeNodeSpec> read_value<pipeline::nodes::dedupe::DedupeNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::dedupe::DedupeNodeSpec>(
    JsonWriter&, const pipeline::nodes::dedupe::DedupeNodeSpec&);

}  // namespace kelm::core
