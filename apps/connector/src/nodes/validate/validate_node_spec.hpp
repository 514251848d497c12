// Settings of a validate node: the event type whose JSON Schema a record
// must match, the part of the record that is checked, and what an invalid
// record does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::validate {

enum class OnInvalid : std::uint8_t {
    quarantine,  // the record fails, to the error edge or the dead letters
    drop,        // the record ends quietly
};

struct ValidateNodeSpec {
    std::string id;
    std::string schema;               // an event type name
    std::optional<std::string> path;  // dot-path of the checked part; absent: the record
    OnInvalid on_invalid = OnInvalid::quarantine;
    bool operator==(const ValidateNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::validate

namespace kelm::core {

template <>
struct EnumInfo<pipeline::nodes::validate::OnInvalid> {
    static constexpr std::string_view name = "OnInvalid";
    static constexpr std::array words = {word(pipeline::nodes::validate::OnInvalid::quarantine, "quarantine"),
                                         word(pipeline::nodes::validate::OnInvalid::drop, "drop")};
};

// Other members of the node object (its `type` among them) pass unread.
// Written back, `path` only when present, `on_invalid` always.
template <>
struct RecordInfo<pipeline::nodes::validate::ValidateNodeSpec> {
    using R = pipeline::nodes::validate::ValidateNodeSpec;
    static constexpr std::string_view name = "ValidateNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("schema", &R::schema).required(),
        field("path", &R::path),
        field("on_invalid", &R::on_invalid),
    };
};

extern template Result<pipeline::nodes::validate::ValidateNodeSpec>
read_value<pipeline::nodes::validate::ValidateNodeSpec>(ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::validate::ValidateNodeSpec>(
    JsonWriter&, const pipeline::nodes::validate::ValidateNodeSpec&);

}  // namespace kelm::core
