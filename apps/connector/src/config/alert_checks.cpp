/*
 * Defines AlertConfig::validate, which succeeds without looking at a field.
 */
#include "config/telemetry_config.hpp"

namespace kelm::config {
Result<void> AlertConfig::validate() const {
    return {};
}
}  // namespace kelm::config
