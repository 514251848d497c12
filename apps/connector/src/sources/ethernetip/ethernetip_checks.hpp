// Checks of an enabled `adapters.ethernetip` section, as the configuration
// validation runs them: at least one controller, each with an id, a host and
// tags that carry a name and an alias.
#pragma once

#include "core/error.hpp"
#include "sources/ethernetip/ethernetip_settings.hpp"

namespace kelm::sources::ethernetip {

// The first failure; a device's tags are checked before the next device.
Result<void> check_ethernetip_section(const EthernetIpAdapterConfig& e);

}  // namespace kelm::sources::ethernetip
