/*
 * Puts the sealed SecretStore behind the provider set's local interface and builds that set at
 * start-up. Calls pass through to the store, and its errors are converted on the way out.
 * Successful writes and removals also update the masking registry under a holder derived from the
 * secret's name, so masking follows what is stored.
 */
#include "secrets/local_secrets_file.hpp"

#include <utility>

#include "secrets/secret_registry.hpp"

namespace kelm::secrets {
namespace {

// The defaults go in only when both hooks are unset. A caller that sets just one keeps its choice,
// and the other stays empty.
SecretStoreOptions with_default_hooks(SecretStoreOptions options) {
    if (!options.hooks.register_value && !options.hooks.unregister_value) {
        options.hooks.register_value = &register_secret_value;
        options.hooks.unregister_value = &unregister_secret_value;
    }
    return options;
}

template <class T>
Result<T> at_boundary(SecretResult<T> result) {
    if (!result) return fail(result.error().to_error());
    return std::move(*result);
}

// Exposes just the key's id to the provider set. `key_` is dereferenced without a check, so it
// must not be null; master_key_handle() returns null before building one.
class KeyIdHandle final : public MasterKeyHandle {
public:
    explicit KeyIdHandle(MasterKeyRef key) : key_(std::move(key)) {}
    std::string key_id() const override { return key_->key_id; }

private:
    MasterKeyRef key_;
};

}  // namespace

std::string local_secret_holder(std::string_view name) {
    return "local:" + std::string(name);
}

LocalSecretsFile::LocalSecretsFile(std::filesystem::path path, MasterKeyRef key, SecretStoreOptions options)
    : store_(std::move(path), std::move(key), with_default_hooks(std::move(options))) {}

// The key is ignored: references with a key never reach the local store.
// The resolution registers the value it returns, so fetch does not.
Result<std::optional<std::string>> LocalSecretsFile::fetch(std::string_view name, const std::optional<std::string>&,
                                                           std::string_view) {
    return at_boundary(store_.get(name));
}

// Carries names and update times only, not the secret values.
Result<std::vector<LocalSecretItem>> LocalSecretsFile::list() {
    auto listed = store_.list();
    if (!listed) return fail(listed.error().to_error());
    std::vector<LocalSecretItem> items;
    items.reserve(listed->size());
    for (auto& entry : *listed) items.push_back({std::move(entry.name), std::move(entry.updated_at)});
    return items;
}

Result<bool> LocalSecretsFile::put(std::string_view name, std::string_view value) {
    // `replaced` is tested below for success, not for the bool it holds, so a first write
    // registers its value too. After a failed write the registration is left as it was.
    auto replaced = put_local_secret(store_, name, value);
    // The holder moves to the new value, so a replaced value stops being
    // masked unless something else still uses it.
    if (replaced) register_resolved_secret(local_secret_holder(name), value);
    return at_boundary(std::move(replaced));
}

Result<bool> LocalSecretsFile::remove(std::string_view name) {
    // The registration ends only if the store reports that an entry was really removed; an error
    // or an unknown name leaves it alone.
    auto existed = store_.remove(name);
    // An empty value ends the holder's registration.
    if (existed && *existed) register_resolved_secret(local_secret_holder(name), {});
    return at_boundary(std::move(existed));
}

// Without a master key nothing can be sealed, so the key's presence decides.
bool LocalSecretsFile::writable() const {
    return store_.key() != nullptr;
}

std::shared_ptr<const MasterKeyHandle> master_key_handle(MasterKeyRef key) {
    if (!key) return nullptr;
    return std::make_shared<const KeyIdHandle>(std::move(key));
}

Result<std::shared_ptr<SecretProviders>> build_secret_providers(const SecretsConfig& config,
                                                                const std::filesystem::path& data_dir, MasterKeyRef key,
                                                                std::function<SecretClock::time_point()> now) {
    // The handle takes a copy of `key` because the local file below still needs it; moving it here
    // would leave that file without a key. A bad configuration returns before the local file
    // object is created.
    auto built = SecretProviders::from_config(config, data_dir, master_key_handle(key));
    if (!built) return fail(std::move(built.error()));
    auto providers = std::make_shared<SecretProviders>(std::move(*built));
    attach_secret_providers(
        *providers, std::make_unique<LocalSecretsFile>(providers->local_store_path(), std::move(key)), std::move(now));
    return providers;
}

}  // namespace kelm::secrets
