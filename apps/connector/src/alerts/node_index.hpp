// The alert node index of a flow document: every node's flow display name
// and label, as failure alerts name them.
#pragma once

#include "alerts/failure_alerts.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::alerts {

// A node's flow is its `flow` setting, else the first tab's id ("main"
// without tabs), named by that tab's `name`, else its id, else the flow id
// itself; its label is a `label` setting not blank after trimming. A later
// node of the same id wins.
NodeIndex build_node_index(const pipeline::model::FlowDoc& doc);

}  // namespace kelm::alerts
