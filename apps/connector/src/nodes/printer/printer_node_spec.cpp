// The settings reader and writer of the printer node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/printer/printer_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::printer::PrinterNodeSpec> read_value<pipeline::nodes::printer::PrinterNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::printer::PrinterNodeSpec>(JsonWriter&,
                                                                     const pipeline::nodes::printer::PrinterNodeSpec&);

}  // namespace kelm::core
