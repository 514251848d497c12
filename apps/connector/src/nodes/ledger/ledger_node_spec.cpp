// The settings reader and writer of the ledger node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/ledger/ledger_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::ledger::LedgerNodeSpec> read_value<pipeline::nodes::ledger::LedgerNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::ledger::LedgerNodeSpec>(JsonWriter&,
                                                                   const pipeline::nodes::ledger::LedgerNodeSpec&);

}  // namespace kelm::core
