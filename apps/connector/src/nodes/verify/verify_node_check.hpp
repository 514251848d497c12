// The verify node's settings check, run when its node is built.
#pragma once

#include "core/error.hpp"
#include "nodes/verify/verify_node_spec.hpp"

namespace kelm::pipeline::nodes::verify {

// `code` must hold something besides white space: "verify node '<id>':
// `code` (the scanned code template) is required".
Result<void> check_verify_node(const VerifyNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::verify
