// The settings reader and writer of the event node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/event/event_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::event::EventNodeSpec> read_value<pipeline::nodes::event::EventNodeSpec>(ValueSource&,
                                                                                                         NullPolicy);
template void write_value<pipeline::nodes::event::EventNodeSpec>(JsonWriter&,
                                                                 const pipeline::nodes::event::EventNodeSpec&);

}  // namespace kelm::core
