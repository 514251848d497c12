// The set of secret providers behind `${secret:...}` references, built from
// the `secrets` section at every configuration load. The set carries a
// fingerprint of everything it was built from, so that a reload with equal
// inputs keeps the installed set and its cache of Vault values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/secrets_settings.hpp"

namespace kelm::secrets {

enum class SecretProviderKind : std::uint8_t { local, vault };

// The at-rest master key as the provider set sees it: only its id takes part
// in the fingerprint; master_key.hpp owns the key itself.
class MasterKeyHandle {
public:
    virtual ~MasterKeyHandle() = default;
    virtual std::string key_id() const = 0;
};

enum class VaultLogin : std::uint8_t { token, token_file, approle };

// The Vault settings after the set-up checks.
struct VaultSettings {
    std::string addr;  // trimmed, without trailing "/"
    std::optional<std::string> namespace_;
    std::string mount;
    std::optional<std::string> prefix;
    std::optional<std::string> token;
    std::optional<std::string> token_file;
    std::optional<std::string> role_id;  // kept for AppRole login only
    std::optional<std::string> secret_id;
    std::string approle_mount;
    // DER encoding of each certificate of `ca_cert`, in file order.
    std::vector<std::string> ca_certs;
    std::uint64_t timeout_secs = 10;
    VaultLogin login = VaultLogin::token;
};

// One source of secret values, implemented by the local encrypted file and
// the Vault client.
class SecretProvider {
public:
    virtual ~SecretProvider() = default;
    // The value of secret `name` (field `key` where the provider has fields);
    // nothing when the provider does not hold it. An error's `status` gives
    // its kind as the secrets API answers it: 404 not found, 409 no master
    // key, 400 invalid, 500 anything else. `reference` is the reference as
    // messages show it.
    virtual Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>& key,
                                                     std::string_view reference) = 0;
};

// Values read from Vault, each kept until the provider set's cache time has
// passed; a cache time of zero keeps nothing.
class SecretCache {
public:
    using Clock = std::chrono::steady_clock;
    // Cache times beyond a century count as a century, so that expiry
    // times stay representable.
    explicit SecretCache(std::uint64_t ttl_secs);

    std::optional<std::string> lookup(const std::string& key, Clock::time_point now) const;
    // Past kPurgeAbove entries, expired ones are dropped first; live entries
    // are never dropped, so the map may grow beyond that while all are live.
    void store(const std::string& key, std::string value, Clock::time_point now);
    std::uint64_t ttl_secs() const { return static_cast<std::uint64_t>(ttl_.count()); }
    static constexpr std::size_t kPurgeAbove = 1024;
    std::size_t size() const;

private:
    struct Entry {
        std::string value;
        Clock::time_point expires;
    };
    std::chrono::seconds ttl_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

class SecretProviders {
public:
    // Checks `config` (Vault settings first, then the provider order) and
    // builds the set; the local store is "secrets.enc" in `data_dir`.
    static Result<SecretProviders> from_config(const SecretsConfig& config, const std::filesystem::path& data_dir,
                                               std::shared_ptr<const MasterKeyHandle> master_key);

    const std::filesystem::path& local_store_path() const { return local_store_path_; }
    // The order in which a reference that names no provider is tried.
    const std::vector<SecretProviderKind>& order() const { return order_; }
    // Lower-case hex SHA-256 of the settings, the data directory and the
    // master key id; equal inputs give equal fingerprints.
    const std::string& fingerprint() const { return fingerprint_; }
    const std::optional<VaultSettings>& vault() const { return vault_; }
    // Seconds a Vault value stays cached; 0 keeps none.
    std::uint64_t cache_ttl_secs() const { return cache_ttl_secs_; }
    const std::shared_ptr<const MasterKeyHandle>& master_key() const { return master_key_; }
    SecretCache& cache() const { return *cache_; }

    // attach_secret_providers attaches the providers that do the actual
    // reading; until then `provider` gives nullptr.
    void attach(SecretProviderKind kind, std::unique_ptr<SecretProvider> provider);
    SecretProvider* provider(SecretProviderKind kind) const;

private:
    SecretProviders() = default;

    std::filesystem::path local_store_path_;
    std::vector<SecretProviderKind> order_;
    std::string fingerprint_;
    std::optional<VaultSettings> vault_;
    std::uint64_t cache_ttl_secs_ = 300;
    std::shared_ptr<const MasterKeyHandle> master_key_;
    std::unique_ptr<SecretCache> cache_;
    std::unique_ptr<SecretProvider> local_;
    std::unique_ptr<SecretProvider> vault_provider_;
};

// The compact JSON text of `config` that the fingerprint covers: every key in
// declaration order, absent values as null.
std::string secrets_fingerprint_text(const SecretsConfig& config);

}  // namespace kelm::secrets
