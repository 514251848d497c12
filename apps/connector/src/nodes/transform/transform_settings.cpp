// The transform node's settings: reader and writer compiled once here rather
// than in every file that reads a pipeline, and the reading of its words.
#include "nodes/transform/transform_settings.hpp"

#include "core/text.hpp"

namespace kelm::pipeline::nodes::transform {

namespace {

std::string word_of(const std::optional<std::string>& text) {
    return text ? core::ascii_lower(core::trim_unicode(*text)) : std::string();
}

}  // namespace

TransformBackend transform_backend(const TransformNodeSpec& spec) {
    return word_of(spec.backend) == "dsl" ? TransformBackend::dsl : TransformBackend::js;
}

TransformOnError transform_on_error(const TransformNodeSpec& spec) {
    const std::string word = word_of(spec.on_error);
    if (word == "drop") return TransformOnError::drop;
    if (word == "fail") return TransformOnError::fail;
    return TransformOnError::passthrough;
}

}  // namespace kelm::pipeline::nodes::transform

namespace kelm::core {

template Result<pipeline::nodes::transform::TransformNodeSpec>
read_value<pipeline::nodes::transform::TransformNodeSpec>(ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::transform::TransformNodeSpec>(
    JsonWriter&, const pipeline::nodes::transform::TransformNodeSpec&);

}  // namespace kelm::core
