// The local secrets file as the provider set's `local` provider, and the
// start-up factory that builds the provider set with it: store errors become
// the shared secret error kinds here, and every value the service writes is
// kept masked under the holder "local:<name>".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/master_key.hpp"
#include "secrets/provider_settings.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secrets_file.hpp"
#include "secrets/secrets_settings.hpp"

namespace kelm::secrets {

// The holder under which the masking registry keeps a local secret's value.
std::string local_secret_holder(std::string_view name);

class LocalSecretsFile final : public LocalSecrets {
public:
    // Without hooks in `options`, the values the store loads, adds and drops
    // go to the process-wide masking registry.
    LocalSecretsFile(std::filesystem::path path, MasterKeyRef key, SecretStoreOptions options = {});

    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>& key,
                                             std::string_view reference) override;
    Result<std::vector<LocalSecretItem>> list() override;
    Result<bool> put(std::string_view name, std::string_view value) override;
    Result<bool> remove(std::string_view name) override;
    bool writable() const override;

    SecretStore& store() { return store_; }

private:
    SecretStore store_;
};

// The master key as the provider set fingerprints it (its id only); null
// for no key.
std::shared_ptr<const MasterKeyHandle> master_key_handle(MasterKeyRef key);

// Checks the `secrets` section and builds the provider set with the local
// file `<data_dir>/secrets.enc` under `key` (null: none loaded) and, when
// configured, Vault. The caller installs the set.
Result<std::shared_ptr<SecretProviders>> build_secret_providers(
    const SecretsConfig& config, const std::filesystem::path& data_dir, MasterKeyRef key,
    std::function<SecretClock::time_point()> now = &SecretClock::now);

}  // namespace kelm::secrets
