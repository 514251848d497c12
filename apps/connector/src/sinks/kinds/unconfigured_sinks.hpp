// Sink nodes of a flow whose family this connector has not configured: the
// flow still loads, and each such node gets a warning saying its records are
// skipped.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"

namespace kelm::sinks::kinds {

// For each sink node (in document order) that is not disabled and whose
// `sink` text names a family missing from `available` (family words): "sink
// '{}' is not configured on this connector: records reaching this node are
// skipped", on that node.
std::vector<pipeline::model::FlowWarning> unconfigured_sink_warnings(const std::vector<pipeline::model::FlowNode>& nodes,
                                                              std::span<const std::string> available);

}  // namespace kelm::sinks::kinds
