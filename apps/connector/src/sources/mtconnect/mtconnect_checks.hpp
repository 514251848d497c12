// Checks of an enabled `adapters.mtconnect` section, as the configuration
// validation runs them: every device has an id.
#pragma once

#include "core/error.hpp"
#include "sources/mtconnect/mtconnect_settings.hpp"

namespace kelm::sources::mtconnect {

// The first failure, device by device in file order.
Result<void> check_mtconnect_section(const MtConnectConfig& m);

}  // namespace kelm::sources::mtconnect
