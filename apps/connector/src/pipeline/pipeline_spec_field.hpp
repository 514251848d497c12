// Reading a pipeline definition file (YAML, from the transform section's
// pipelines folder): which mapping keys name a member of the definition, and
// the definition itself with every other key skipped.
#pragma once

#include <cstdint>

#include <yaml-cpp/node/node.h>

#include "core/error.hpp"
#include "core/yaml_document.hpp"
#include "pipeline/pipeline_spec.hpp"

namespace kelm::pipeline {

struct PipelineSpecField {
    enum Value : std::uint8_t { id, entry, nodes, edges, ignore };
    Value value = ignore;

    constexpr PipelineSpecField() = default;
    constexpr PipelineSpecField(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

    // A scalar key, however quoted, by its exact text; a sequence or mapping
    // key fails with "invalid type: {found}, expected field identifier".
    // Aliases stand for the node they name.
    static Result<PipelineSpecField> from_yaml_key(const YAML::Node& key, const core::YamlText* text = nullptr);
};

// A whole pipeline definition from a YAML document whose root is a mapping;
// keys other than `id`, `entry`, `nodes` and `edges` are skipped with their
// values, whatever their type.
Result<PipelineSpecConfig> read_pipeline_spec_yaml(const core::YamlDoc& doc);

}  // namespace kelm::pipeline
