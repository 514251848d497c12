// The settings reader and writer of the transform node, compiled once here
// rather than in every file that reads a pipeline.
#include "pipeline/nodes/transform/transform_settings.hpp"

namespace kelm::core {

template Result<pipeline::nodes::transform::TransformNodeSpec>
read_value<pipeline::nodes::transform::TransformNodeSpec>(ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::transform::TransformNodeSpec>(
    JsonWriter&, const pipeline::nodes::transform::TransformNodeSpec&);

}  // namespace kelm::core
