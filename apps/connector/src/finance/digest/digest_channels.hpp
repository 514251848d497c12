// The one door the case digest goes out through: the configured alert
// channels, each outcome reported back (the digest counts them).
#pragma once

#include <functional>
#include <vector>

#include "core/alert.hpp"
#include "insight/alert_record.hpp"

namespace kelm::finance {

// One outcome per channel tried; empty when no channel is configured.
using DigestSender = std::function<std::vector<insight::ChannelResult>(const core::Alert&)>;

// Delivers to the channels of the alert settings start-up installed and
// waits for them; a failed channel is logged. Blocking (HTTP and SMTP).
std::vector<insight::ChannelResult> send_digest_alert(const core::Alert& alert);

}  // namespace kelm::finance
