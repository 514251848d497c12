// The cross-section checks every configuration load runs after reading the
// record and before the state directory, the privacy masks and the
// environment overrides are applied.
#pragma once

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::config {

// The first failed check's message, or success.
Result<void> validate_app_config(const AppConfig& config);

}  // namespace kelm::config
