// The process-wide slot of the shared high-availability status: filled once
// by start-up when HA is enabled, read by the HTTP API's status answer, never
// emptied or replaced.
#pragma once

#include <memory>

namespace kelm::ha {
class HaStatus;
}

namespace kelm::core {

// Fills the slot when it is empty; otherwise the slot keeps the status it
// holds and `status` is released. The caller is not told which happened.
void publish_ha_status(std::shared_ptr<ha::HaStatus> status);

// A further reference to the published status, or none while nothing has
// been published (HA off).
std::shared_ptr<ha::HaStatus> shared_ha_status();

}  // namespace kelm::core
