// The lookup node's settings reader and writer, compiled once here.
#include "nodes/lookup/lookup_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::lookup::LookupNodeSpec> read_value<pipeline::nodes::lookup::LookupNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::lookup::LookupNodeSpec>(JsonWriter&,
                                                                   const pipeline::nodes::lookup::LookupNodeSpec&);

}  // namespace kelm::core
