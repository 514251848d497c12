// The settings reader and writer of the branch node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/branch/branch_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::branch::BranchNodeSpec> read_value<pipeline::nodes::branch::BranchNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::branch::BranchNodeSpec>(JsonWriter&,
                                                                   const pipeline::nodes::branch::BranchNodeSpec&);

}  // namespace kelm::core
