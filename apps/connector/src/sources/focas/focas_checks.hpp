// Checks of an enabled `adapters.focas` section, as the configuration
// validation runs them: each control has an id and a host (unless it is the
// simulator) and asks for at most 64 macro variables, numbered from 1.
#pragma once

#include "core/error.hpp"
#include "sources/focas/focas_settings.hpp"

namespace kelm::sources::focas {

// The first failure, device by device in file order.
Result<void> check_focas_section(const FocasConfig& f);

}  // namespace kelm::sources::focas
