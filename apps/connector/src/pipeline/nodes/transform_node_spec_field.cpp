/*
 * Maps setting names to enum values and back through one table, whose index is the enum's numeric
 * value.
 */
#include "pipeline/nodes/transform_node_spec_field.hpp"

#include <array>

namespace kelm::pipeline::nodes {

namespace {

// Keep this order equal to the enum's: "script" at index 2 must become Script, which is 2.
constexpr std::array<std::string_view, 5> kNames = {"id", "backend", "script", "script_inline", "on_error"};

}  // namespace

TransformNodeSpecField TransformNodeSpecField::visit_str(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return TransformNodeSpecField(static_cast<Value>(i));
    return TransformNodeSpecField(Ignore);
}

std::string_view TransformNodeSpecField::name() const {
    // Ignore is 5, the table's size, so it fails the bound and gives an empty view.
    return value < kNames.size() ? kNames[value] : std::string_view{};
}

}  // namespace kelm::pipeline::nodes
