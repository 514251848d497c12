#include "config/load/secret_store_setup.hpp"

#include <memory>
#include <utility>

#include "storage/secret_registry.hpp"
#include "storage/secrets_file.hpp"

namespace kelm::config {
namespace {

class MasterKeyIdHandle final : public MasterKeyHandle {
public:
    explicit MasterKeyIdHandle(storage::MasterKeyRef key) : key_(std::move(key)) {}
    std::string key_id() const override { return key_->key_id; }

private:
    storage::MasterKeyRef key_;
};

// The local secrets file seen through the provider interface.
class FileSecrets final : public storage::LocalSecrets {
public:
    FileSecrets(std::filesystem::path path, storage::MasterKeyRef key)
        : store_(std::move(path), std::move(key),
                 storage::SecretStoreOptions{.hooks = {.register_value = &storage::register_secret_value,
                                                       .unregister_value = &storage::unregister_secret_value},
                                             .monotonic_now = {}}) {}

    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view) override {
        auto value = store_.get(name);
        if (!value) return fail(value.error().to_error());
        return std::move(*value);
    }
    Result<std::vector<storage::LocalSecretItem>> list() override {
        auto listing = store_.list();
        if (!listing) return fail(listing.error().to_error());
        std::vector<storage::LocalSecretItem> items;
        items.reserve(listing->size());
        for (auto& entry : *listing) items.push_back({std::move(entry.name), std::move(entry.updated_at)});
        return items;
    }
    Result<bool> put(std::string_view name, std::string_view value) override {
        auto replaced = storage::put_local_secret(store_, name, value);
        if (!replaced) return fail(replaced.error().to_error());
        return *replaced;
    }
    Result<bool> remove(std::string_view name) override {
        auto existed = store_.remove(name);
        if (!existed) return fail(existed.error().to_error());
        return *existed;
    }
    bool writable() const override { return store_.key() != nullptr; }

private:
    storage::SecretStore store_;
};

}  // namespace

Result<storage::ProvidersRef> build_secret_store(const SecretsConfig& secrets, const std::filesystem::path& state_dir,
                                                 const storage::MasterKeyRef& master_key) {
    std::shared_ptr<const MasterKeyHandle> handle;
    if (master_key) handle = std::make_shared<MasterKeyIdHandle>(master_key);
    auto providers = SecretProviders::from_config(secrets, state_dir, std::move(handle));
    if (!providers) return fail(std::move(providers.error()));
    auto set = std::make_shared<SecretProviders>(std::move(*providers));
    storage::attach_secret_providers(*set, std::make_unique<FileSecrets>(set->local_store_path(), master_key));
    return storage::ProvidersRef(std::move(set));
}

}  // namespace kelm::config
