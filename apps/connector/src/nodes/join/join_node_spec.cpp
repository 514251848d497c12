// The join node's settings reader and writer, compiled once here.
#include "nodes/join/join_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::join::JoinNodeSpec> read_value<pipeline::nodes::join::JoinNodeSpec>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<pipeline::nodes::join::JoinNodeSpec>(JsonWriter&, const pipeline::nodes::join::JoinNodeSpec&);

}  // namespace kelm::core
