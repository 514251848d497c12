// The validate node's settings check, shared by the flow validator and the
// node builder: a pass or the first message.
#pragma once

#include "core/error.hpp"
#include "nodes/validate/validate_node_spec.hpp"

namespace kelm::pipeline::nodes::validate {

// Checks `schema`, then `path`.
Result<void> check_validate_node(const ValidateNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::validate
