// The settings reader and writer of the filter node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/filter/filter_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::filter::FilterNodeSpec> read_value<pipeline::nodes::filter::FilterNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::filter::FilterNodeSpec>(JsonWriter&,
                                                                   const pipeline::nodes::filter::FilterNodeSpec&);

}  // namespace kelm::core
