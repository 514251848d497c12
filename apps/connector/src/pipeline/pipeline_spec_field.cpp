/*
 * Turns a YAML pipeline definition into a PipelineSpecConfig while tolerating unknown keys. For a
 * mapping, read_pipeline_spec_yaml passes the root keys to from_yaml_key, collects the entries it
 * recognises in a new mapping and gives that to the generic record reader. A sequence or mapping
 * used as a key ends the read with an error.
 */
#include "pipeline/pipeline_spec_field.hpp"

#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/record.hpp"
#include "core/yaml_node.hpp"
#include "core/yaml_source.hpp"

namespace kelm::pipeline {

Result<PipelineSpecField> PipelineSpecField::from_yaml_key(const YAML::Node& key, const core::YamlText* text) {
    if (key.IsSequence() || key.IsMap()) {
        auto typed = core::inspect_yaml(key, text, core::kYamlSameLineOnly);
        if (!typed) return fail(std::move(typed.error()));
        return fail(fmt::format("invalid type: {}, expected field identifier{}", core::describe_yaml(key, *typed),
                                core::yaml_position(key)));
    }
    // A null key, as in `~: 1`, ends here: it names no member.
    if (!key.IsScalar()) return PipelineSpecField(ignore);
    const std::string& word = key.Scalar();
    if (word == "id") return PipelineSpecField(id);
    if (word == "entry") return PipelineSpecField(entry);
    if (word == "nodes") return PipelineSpecField(nodes);
    if (word == "edges") return PipelineSpecField(edges);
    return PipelineSpecField(ignore);
}

Result<PipelineSpecConfig> read_pipeline_spec_yaml(const core::YamlDoc& doc) {
    const YAML::Node& root = doc.root();
    if (!root.IsMap()) {
        // A root that is no mapping has no keys to filter, so the record reader judges it as it
        // is.
        core::YamlSource src(doc);
        return core::read<PipelineSpecConfig>(src);
    }
    // Only the entries of known members go on to the record reader, so a key
    // of any other kind (a number, a boolean) is skipped rather than refused.
    YAML::Node known(YAML::NodeType::Map);
    known.SetTag(root.Tag());
    for (auto it = root.begin(); it != root.end(); ++it) {
        auto field = PipelineSpecField::from_yaml_key(it->first, doc.text().get());
        if (!field) return fail(std::move(field.error()));
        // force_insert appends without looking for an equal key, so a member given twice reaches
        // the reader twice and is reported as a duplicate; a replacing insert would hide it.
        if (*field != PipelineSpecField::ignore) known.force_insert(it->first, it->second);
    }
    // The source text goes along with the filtered mapping, so that errors can still point into
    // the document.
    core::YamlSource src(known, doc.text());
    return core::read<PipelineSpecConfig>(src);
}

}  // namespace kelm::pipeline
