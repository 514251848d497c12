// The `assurance` section the service runs with, in one process-wide slot:
// start-up fills it before the printers start, and the readers that have no
// configuration at hand (the status route) copy it out. Empty: defaults.
#pragma once

#include <optional>

#include "assurance/assurance_settings.hpp"

namespace kelm::assurance {

void set_assurance_config(std::optional<AssuranceConfig> config);
AssuranceConfig current_assurance_config();

}  // namespace kelm::assurance
