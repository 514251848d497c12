// Loading config.yaml into AppConfig: references substituted, the secret
// provider set and the privacy masks built, the legacy transform script
// moved, the record validated, the state directory fixed and the environment
// overrides applied. Installing the providers and masks is a step of its own,
// so a read for a view or a reload that fails changes nothing in the process.
#pragma once

#include <filesystem>

#include "config/app_config.hpp"
#include "core/error.hpp"
#include "privacy/masking.hpp"
#include "secrets/secret_providers.hpp"

namespace kelm::config {

// A loaded configuration with what installing it would put in place.
struct LoadedConfig {
    AppConfig config;
    // The provider set the file's `secrets` settings build (references in
    // the file were resolved through it).
    secrets::ProvidersRef providers;
    privacy::PrivacyRules privacy_rules;
};

// The whole load, installing nothing: the running providers and masks stay
// as they are. Values pulled from providers are registered for scrubbing.
// Error texts never carry a registered secret value.
Result<LoadedConfig> read_app_config(const std::filesystem::path& path);

// Puts a loaded configuration's providers (an equal set already installed
// stays) and privacy masks in place for the whole process.
void install_loaded_config(const LoadedConfig& loaded);

// Start-up's load (`AppConfig::load`): read, then install.
Result<AppConfig> load_app_config(const std::filesystem::path& path);

}  // namespace kelm::config
