// Building the secret provider set a configuration load installs: the
// `secrets` settings, the state directory's local secrets file and the master
// key, with the providers that do the reading attached.
#pragma once

#include <filesystem>

#include "config/secrets_config.hpp"
#include "core/error.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_providers.hpp"

namespace kelm::config {

// The set, not installed yet. Values the local file loads are registered for
// scrubbing.
Result<storage::ProvidersRef> build_secret_store(const SecretsConfig& secrets, const std::filesystem::path& state_dir,
                                                 const storage::MasterKeyRef& master_key);

}  // namespace kelm::config
