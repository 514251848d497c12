// The email node's settings check, run when a flow is validated and again
// when its node is built.
#pragma once

#include "core/error.hpp"
#include "pipeline/nodes/email/email_node_spec.hpp"

namespace kelm::pipeline::nodes::email {

// In order: the SMTP connection (host, username, password, security, port),
// the bodies, the subject, the recipients, then each attachment. The first
// failure, led by "email node '<id>': ".
Result<void> check_email_node(const EmailNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::email
