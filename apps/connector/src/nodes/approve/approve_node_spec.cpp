// The settings reader and writer of the approve node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/approve/approve_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::approve::ApproveNodeSpec> read_value<pipeline::nodes::approve::ApproveNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::approve::ApproveNodeSpec>(JsonWriter&,
                                                                     const pipeline::nodes::approve::ApproveNodeSpec&);

}  // namespace kelm::core
