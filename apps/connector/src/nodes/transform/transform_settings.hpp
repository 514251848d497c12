// Settings of a transform node, as written in a pipeline of the
// configuration file or in the flow document. Values are kept as written:
// `backend` and `on_error` are trimmed, lower-cased and interpreted when the
// node is built, where unknown words fall back to JavaScript and passthrough.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::transform {

struct TransformNodeSpec {
    std::string id;
    std::optional<std::string> backend;        // absent: "js"
    std::optional<std::string> script;         // path of a script file
    std::optional<std::string> script_inline;  // wins over `script` when not blank
    std::optional<std::string> on_error;       // absent: "passthrough"
    bool operator==(const TransformNodeSpec&) const = default;
};

enum class TransformBackend : std::uint8_t { js, dsl };
enum class TransformOnError : std::uint8_t { passthrough, drop, fail };

// `backend` trimmed and lower-cased: "dsl" selects the DSL, anything else
// (or none) JavaScript.
TransformBackend transform_backend(const TransformNodeSpec& spec);
// `on_error` trimmed and lower-cased: "drop" and "fail" select those, anything
// else (or none) passthrough.
TransformOnError transform_on_error(const TransformNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::transform

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
// Written back, every member appears, an absent one as null.
template <>
struct RecordInfo<pipeline::nodes::transform::TransformNodeSpec> {
    using R = pipeline::nodes::transform::TransformNodeSpec;
    static constexpr std::string_view name = "TransformNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("backend", &R::backend).write_null(),
        field("script", &R::script).write_null(),
        field("script_inline", &R::script_inline).write_null(),
        field("on_error", &R::on_error).write_null(),
    };
};

extern template Result<pipeline::nodes::transform::TransformNodeSpec>
read_value<pipeline::nodes::transform::TransformNodeSpec>(ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::transform::TransformNodeSpec>(
    JsonWriter&, const pipeline::nodes::transform::TransformNodeSpec&);

}  // namespace kelm::core
