// Loading config.yaml into AppConfig: references substituted, the secret
// provider set and the privacy masks installed, the legacy transform script
// moved, the record validated, the state directory fixed and the environment
// overrides applied.
#pragma once

#include <filesystem>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::config {

// The whole load (`AppConfig::load`). It may run several times in one
// process: an equal secret provider set stays installed, the privacy masks
// are replaced by every load that gets that far. Error texts never carry a
// registered secret value.
Result<AppConfig> load_app_config(const std::filesystem::path& path);

}  // namespace kelm::config
