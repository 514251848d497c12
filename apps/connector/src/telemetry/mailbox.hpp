// The mailbox reader as the telemetry settings' checks name it.
#pragma once

#include "core/mailbox.hpp"

namespace kelm::telemetry {

using core::Mailbox;
using core::parse_mailbox;

}  // namespace kelm::telemetry
