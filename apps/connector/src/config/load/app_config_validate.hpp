// The cross-section checks every load runs after reading.
#pragma once

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::config {

// The first failed check's message, or success; two findings are only
// logged (target kelm_loom::config). The checks run in a fixed order.
Result<void> validate_app_config(const AppConfig& config);

}  // namespace kelm::config
