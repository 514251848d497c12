// Resolution of `${secret:...}` references through the configured providers
// (the local encrypted file and Vault), with the cache of Vault values, the
// hooks the configuration loader calls, and the process-wide provider slot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/provider_settings.hpp"
#include "secrets/secret_ref.hpp"
#include "secrets/vault_provider.hpp"

namespace kelm::secrets {

using SecretClock = SecretCache::Clock;
using NowFn = std::function<SecretClock::time_point()>;
using ProvidersRef = std::shared_ptr<const SecretProviders>;

// One secret's entry as the local store lists it; the value never leaves.
struct LocalSecretItem {
    std::string name;
    std::string updated_at;
    bool operator==(const LocalSecretItem&) const = default;
};

// The local encrypted store as the provider set and the secrets API use it.
// `fetch` ignores the key: references with a key never reach this store.
class LocalSecrets : public SecretProvider {
public:
    virtual Result<std::vector<LocalSecretItem>> list() = 0;
    // Stores or replaces one value; true when the name existed before.
    virtual Result<bool> put(std::string_view name, std::string_view value) = 0;
    // Deletes one value; true when it existed.
    virtual Result<bool> remove(std::string_view name) = 0;
    // Whether a master key is loaded, so that put and remove can work.
    virtual bool writable() const = 0;
};

// Every value obtained from a provider is handed here before it is used,
// so that it is masked wherever it could later be shown. The registrar is the
// process-wide mask registry (`hold_secret_value`); a test may put its own in
// its place, and null puts the registry back.
void set_secret_registrar(SecretRegistrar registrar);
void register_resolved_secret(std::string_view holder, std::string_view value);

// Attaches the Vault client for the set's Vault settings (when it has any)
// and `local` as the local store.
void attach_secret_providers(SecretProviders& providers, std::unique_ptr<LocalSecrets> local,
                             std::function<SecretClock::time_point()> now = &SecretClock::now);

// The local store attached to `providers`, or null.
LocalSecrets* local_secrets(const SecretProviders& providers);

// Walks the reference's provider (or the set's order) and returns the first
// value found. Errors carry their kind in `status` (see secret_ref.hpp).
Result<std::string> resolve(const SecretProviders& providers, const SecretRef& ref, const NowFn& now = {});

// The same, for synchronous callers on any thread: a local value or a cached
// Vault value answers at once; otherwise the whole chain runs, blocking the
// caller for the Vault exchange.
Result<std::string> resolve_blocking(const SecretProviders& providers, const SecretRef& ref, const NowFn& now = {});

// Whether resolving `ref` may wait for a Vault exchange: Vault is in its
// chain and holds no cached value for it.
bool resolve_may_wait(const SecretProviders& providers, const SecretRef& ref, const NowFn& now = {});

// The loader's hook for references outside `secrets` and
// `connector.data_dir`: `text` is what stands between "${" and "}".
Result<std::string> resolve_config_secret_ref(const SecretProviders& providers, std::string_view text);

// The loader's hook for `secrets` and `connector.data_dir`: always fails.
Result<std::string> refuse_secret_ref(std::string_view text);

// The value of "${text}" where text names either an environment variable or
// a secret; nothing when neither yields one (a secret failure is logged).
using EnvFn = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> secret_value_or_env(std::string_view text, const EnvFn& env = {});

// The process-wide slot of the installed providers.
ProvidersRef current_secret_providers();
// Installs `next` unless the slot holds a set with the same fingerprint;
// returns the set now installed.
ProvidersRef install_secret_providers(ProvidersRef next);
// Empties the slot (tests and shutdown).
void clear_secret_providers();

}  // namespace kelm::secrets
