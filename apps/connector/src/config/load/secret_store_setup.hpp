// Building the secret provider set a configuration load installs: the
// `secrets` settings, the state directory's local secrets file and the master
// key, with the providers that do the reading attached.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "secrets/master_key.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secrets_settings.hpp"

namespace kelm::config {

// The set, not installed yet. Values the local file loads are registered for
// scrubbing.
Result<secrets::ProvidersRef> build_secret_store(const secrets::SecretsConfig& secrets,
                                                 const std::filesystem::path& state_dir,
                                                 const secrets::MasterKeyRef& master_key);

}  // namespace kelm::config
