/*
 * Passes the settings, state directory and master key to secrets::build_secret_providers and wraps
 * the resulting set in a ProvidersRef, or hands its error on as the reason for failing.
 */
#include "config/load/secret_store_setup.hpp"

#include <utility>

#include "secrets/local_secrets_file.hpp"

namespace kelm::config {

Result<secrets::ProvidersRef> build_secret_store(const secrets::SecretsConfig& secrets,
                                                 const std::filesystem::path& state_dir,
                                                 const secrets::MasterKeyRef& master_key) {
    auto set = secrets::build_secret_providers(secrets, state_dir, master_key);
    if (!set) return fail(std::move(set.error()));
    return secrets::ProvidersRef(std::move(*set));
}

}  // namespace kelm::config
