// The printer node's settings check, run when its node is built: exactly one
// target, something to print unless the record carries whole jobs, and a
// job time cap that is not zero.
#pragma once

#include "core/error.hpp"
#include "nodes/printer/printer_node_spec.hpp"

namespace kelm::pipeline::nodes::printer {

// In order: how many targets, a blank target, the content the target needs,
// then `timeout_ms`. The first failure, led by "printer node '<id>': ".
Result<void> check_printer_node(const PrinterNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::printer
