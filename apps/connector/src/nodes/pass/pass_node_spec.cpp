// The settings reader and writer of the pass node, compiled once here rather
// than in every file that reads a pipeline.
#include "nodes/pass/pass_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::pass::PassNodeSpec> read_value<pipeline::nodes::pass::PassNodeSpec>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<pipeline::nodes::pass::PassNodeSpec>(JsonWriter&, const pipeline::nodes::pass::PassNodeSpec&);

}  // namespace kelm::core
