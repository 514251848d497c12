// Masking of free texts (error messages, failure texts) before they are
// logged, stored in a trace, a dead letter or a node's last error, put into
// a debug sample or sent in an alert.
#pragma once

#include <string>
#include <string_view>

namespace kelm::pipeline::model {

// The text with every registered secret value replaced by "***", then every
// match of the privacy value patterns; a plain copy when neither changed
// anything. Any thread, any time; never fails.
std::string redact(std::string_view text);

}  // namespace kelm::pipeline::model
