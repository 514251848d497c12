// The local secrets store: named secret values kept in one sealed file,
// `secrets.enc`, in the data directory. The service and the offline `secret`
// command may share the file; every operation looks at the file again first.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/master_key.hpp"
#include "secrets/secret_error.hpp"

namespace kelm::secrets {

inline constexpr std::string_view kSecretsFileLabel = "secrets.enc";
inline constexpr std::size_t kMaxSecretValueBytes = 65536;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", "/" and "_", not
// starting with "/" and without "..".
bool is_valid_secret_name(std::string_view name);

// Where the store reports the values it loads, adds and drops, so that they
// are masked wherever they could be shown. Either may be empty.
struct SecretValueHooks {
    std::function<void(std::string_view)> register_value;
    std::function<void(std::string_view)> unregister_value;
};

struct SecretStoreOptions {
    SecretValueHooks hooks;
    // The monotonic clock of the one-second look-again interval.
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

struct SecretListing {
    std::string name;
    std::string updated_at;  // UTC, RFC 3339 whole seconds with "Z"
    bool operator==(const SecretListing&) const = default;
};

class SecretStore {
public:
    SecretStore(std::filesystem::path path, MasterKeyRef key, SecretStoreOptions options = {});
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const MasterKeyRef& key() const { return key_; }

    // Deletes one secret; false (and no write) when it was not stored.
    SecretResult<bool> remove(std::string_view name);
    SecretResult<std::optional<std::string>> get(std::string_view name);
    // Names and times in name order; never values.
    SecretResult<std::vector<SecretListing>> list();

private:
    friend SecretResult<bool> put_local_secret(SecretStore& store, std::string_view name, std::string_view value);
    struct Cache;

    // Reads the file again when it changed; within a second of the last look
    // it trusts the map it holds, unless `before_write`.
    SecretResult<void> reload(bool before_write = false);
    SecretResult<void> write(const Cache& next) const;
    void refresh_file_state();
    std::chrono::steady_clock::time_point now() const;

    std::filesystem::path path_;
    MasterKeyRef key_;
    SecretStoreOptions options_;
    std::mutex mu_;
    std::unique_ptr<Cache> cache_;
};

// Stores or replaces one secret; true when the name was stored before.
SecretResult<bool> put_local_secret(SecretStore& store, std::string_view name, std::string_view value);

}  // namespace kelm::secrets
