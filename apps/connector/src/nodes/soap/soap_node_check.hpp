// The soap node's settings check, run when a flow is validated and again
// when its node is built: the SOAP part of the node or the first failing
// rule's message. It reads no environment variable, secret or variable.
#pragma once

#include "core/error.hpp"
#include "nodes/soap/soap_node_spec.hpp"

namespace kelm::pipeline::nodes::soap {

// In order: `version`, `body`, `on_fault`, then `wsse` (password form,
// username, the password as one reference, the pair as a basic login, and a
// body that is not a whole envelope); the response options get their
// defaults. Messages begin "soap node '<id>': ".
Result<SoapCall> check_soap_node(const SoapNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::soap
