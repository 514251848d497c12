#include "config/load/secret_store_setup.hpp"

#include <utility>

#include "storage/local_secrets_file.hpp"

namespace kelm::config {

Result<storage::ProvidersRef> build_secret_store(const SecretsConfig& secrets, const std::filesystem::path& state_dir,
                                                 const storage::MasterKeyRef& master_key) {
    auto set = storage::build_secret_providers(secrets, state_dir, master_key);
    if (!set) return fail(std::move(set.error()));
    return storage::ProvidersRef(std::move(*set));
}

}  // namespace kelm::config
