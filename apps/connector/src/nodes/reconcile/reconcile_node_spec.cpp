// The settings reader and writer of the reconcile node, compiled once here
// rather than in every file that reads a pipeline.
#include "nodes/reconcile/reconcile_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::reconcile::ReconcileNodeSpec>
read_value<pipeline::nodes::reconcile::ReconcileNodeSpec>(ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::reconcile::ReconcileNodeSpec>(
    JsonWriter&, const pipeline::nodes::reconcile::ReconcileNodeSpec&);

}  // namespace kelm::core
