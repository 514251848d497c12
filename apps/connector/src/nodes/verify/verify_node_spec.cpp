// The settings reader and writer of the verify node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/verify/verify_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::verify::VerifyNodeSpec> read_value<pipeline::nodes::verify::VerifyNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::verify::VerifyNodeSpec>(JsonWriter&,
                                                                   const pipeline::nodes::verify::VerifyNodeSpec&);

}  // namespace kelm::core
