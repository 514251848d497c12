// The process-wide slot of the shared high-availability handle: filled once
// by start-up when HA is enabled, read by the HTTP API's status answer, never
// emptied or replaced.
#pragma once

#include <memory>

namespace kelm::ha {
class HaHandle;
}

namespace kelm::core {

// Fills the slot when it is empty; otherwise the slot keeps the status it
// holds and `status` is released. The caller is not told which happened.
void publish_ha_status(std::shared_ptr<ha::HaHandle> status);

// A further reference to the published status, or none while nothing has
// been published (HA off).
std::shared_ptr<ha::HaHandle> shared_ha_status();

}  // namespace kelm::core
