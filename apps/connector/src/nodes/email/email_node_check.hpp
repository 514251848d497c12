// The email node's settings check, run when a flow is validated and again
// when its node is built.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "nodes/email/email_node_spec.hpp"

namespace kelm::pipeline::nodes::email {

// In order: the SMTP connection (host, username, password, security, port),
// the bodies, the subject, the recipients, then each attachment. The first
// failure, led by "email node '<id>': ".
Result<void> check_email_node(const EmailNodeSpec& spec);

// type "/" subtype, then any number of "; name=value" with the value a token
// or a quoted string; blanks only around the semicolons.
bool is_media_type(std::string_view text);

}  // namespace kelm::pipeline::nodes::email
