#include "config/load/app_config_validate.hpp"

namespace kelm::config {

// The ordered cross-section checks arrive with the validation work; until
// then every record that reads is accepted here.
Result<void> validate_app_config(const AppConfig&) {
    return {};
}

}  // namespace kelm::config
