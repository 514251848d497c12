/*
 * Turns a secret reference into its value by asking the local store and Vault in order, and keeps
 * the process-wide provider set used for it. resolve walks the chain; resolve_blocking first tries
 * what needs no Vault exchange and then falls back on resolve. resolve_config_secret_ref and
 * secret_value_or_env parse their text and go through resolve_blocking. A fetched value is handed
 * to register_resolved_secret before it is returned, and a Vault value also before it enters the
 * cache. The registrar and the provider slot each have their own shared mutex.
 */
#include "secrets/secret_providers.hpp"
#include "core/module_logger.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::secrets {
namespace {

// Guards registrar_slot. As function-local statics, the mutexes and slots are built on first use,
// so a call made during static initialisation finds them ready.
std::shared_mutex& registrar_mutex() {
    static std::shared_mutex m;
    return m;
}
// Values go to the process-wide mask registry unless a test watches them.
SecretRegistrar& registrar_slot() {
    static SecretRegistrar r = &hold_secret_value;
    return r;
}

std::shared_mutex& slot_mutex() {
    static std::shared_mutex m;
    return m;
}
ProvidersRef& slot() {
    static ProvidersRef p;
    return p;
}

SecretClock::time_point now_of(const NowFn& now) {
    return now ? now() : SecretClock::now();
}

// A provider named in the reference replaces the order, even one the order leaves out: with the
// order {local}, `vault:x` still asks Vault. Duplicates in the order are kept.
std::vector<SecretProviderKind> provider_list(const SecretProviders& providers, const SecretRef& ref) {
    if (ref.provider) return {*ref.provider};
    return providers.order();
}

std::string joined(const std::vector<SecretProviderKind>& tried) {
    std::string out;
    for (auto kind : tried) {
        if (!out.empty()) out += ", ";
        out += provider_word(kind);
    }
    return out;
}

Error not_found(const SecretRef& ref, const std::vector<SecretProviderKind>& tried) {
    return secret_not_found(ref.display() + " not found (looked in: " + joined(tried) + ")");
}

// The local store's answer for `ref`: a value (registered), nothing, or
// its error. A missing store answers nothing.
Result<std::optional<std::string>> ask_local(const SecretProviders& providers, const SecretRef& ref) {
    SecretProvider* local = providers.provider(SecretProviderKind::local);
    if (local == nullptr) return std::optional<std::string>();
    auto value = local->fetch(ref.name, std::nullopt, ref.display());
    // The first test rules out an error, the second an absent value.
    if (value && *value) register_resolved_secret("local:" + ref.name, **value);
    return value;
}

std::string invalid_ref_message(std::string_view text) {
    return "'${" + std::string(text) +
           "}' is not a valid secret reference (use ${secret:name} or ${secret:vault:path#key})";
}

}  // namespace

void set_secret_registrar(SecretRegistrar registrar) {
    std::unique_lock lock(registrar_mutex());
    // The slot is never left empty, so register_resolved_secret can call it unchecked.
    registrar_slot() = registrar ? std::move(registrar) : SecretRegistrar(&hold_secret_value);
}

// The registrar runs under the shared lock: several threads may be inside it at once, and one that
// called set_secret_registrar would deadlock.
void register_resolved_secret(std::string_view holder, std::string_view value) {
    std::shared_lock lock(registrar_mutex());
    registrar_slot()(holder, value);
}

// The Vault client gets register_resolved_secret, not the registrar of the moment, so a registrar
// set later also receives what the client registers.
void attach_secret_providers(SecretProviders& providers, std::unique_ptr<LocalSecrets> local,
                             std::function<SecretClock::time_point()> now) {
    if (local) providers.attach(SecretProviderKind::local, std::move(local));
    if (providers.vault())
        providers.attach(SecretProviderKind::vault,
                         std::make_unique<VaultClient>(*providers.vault(), &register_resolved_secret, std::move(now)));
}

LocalSecrets* local_secrets(const SecretProviders& providers) {
    return dynamic_cast<LocalSecrets*>(providers.provider(SecretProviderKind::local));
}

Result<std::string> resolve(const SecretProviders& providers, const SecretRef& ref, const NowFn& now) {
    std::vector<SecretProviderKind> tried;
    const std::string reference = ref.display();
    for (const SecretProviderKind kind : provider_list(providers, ref)) {
        if (kind == SecretProviderKind::local) {
            // Skipped before it counts as tried, so a 404 for `k#f` does not list the local store.
            if (ref.key) continue;
            tried.push_back(kind);
            auto value = ask_local(providers, ref);
            if (!value) return fail(std::move(value.error()));
            if (*value) return std::move(**value);
            continue;
        }
        SecretProvider* vault = providers.provider(SecretProviderKind::vault);
        if (!providers.vault() || vault == nullptr) continue;
        tried.push_back(kind);
        const std::string key = ref.cache_key();
        // A cached value was registered before it was stored, so it is not registered again here.
        if (auto cached = providers.cache().lookup(key, now_of(now))) return std::move(*cached);
        auto value = vault->fetch(ref.name, ref.key, reference);
        if (!value) {
            // A bare reference moves on after a 404; a `vault:` one ends.
            if (value.error().status == kSecretNotFound && !ref.provider) continue;
            // Any other failure ends the chain: falling through would let a later provider's value
            // hide, say, a refused read.
            return fail(std::move(value.error()));
        }
        if (!*value) continue;
        register_resolved_secret("vault:" + key, **value);
        // The clock is read again, so the lifetime starts after the exchange and not before it.
        providers.cache().store(key, **value, now_of(now));
        return std::move(**value);
    }
    return fail(not_found(ref, tried));
}

Result<std::string> resolve_blocking(const SecretProviders& providers, const SecretRef& ref, const NowFn& now) {
    // The Vault exchange is a blocking libcurl call either way, so the full
    // chain runs on the caller's thread; what this adds is answering local
    // and cached values without building an HTTP client.
    const bool has_vault = providers.vault() && providers.provider(SecretProviderKind::vault) != nullptr;
    std::vector<SecretProviderKind> tried;
    bool reaches_vault = false;
    for (const SecretProviderKind kind : provider_list(providers, ref)) {
        if (kind == SecretProviderKind::vault) {
            if (has_vault) {
                reaches_vault = true;
                // Providers placed after Vault must not answer ahead of it, so the walk stops
                // here. With the order {vault, local} the local store is not asked in this loop.
                break;
            }
            continue;
        }
        if (ref.key) continue;
        tried.push_back(kind);
        auto value = ask_local(providers, ref);
        if (!value) return fail(std::move(value.error()));
        if (*value) return std::move(**value);
    }
    if (!reaches_vault) return fail(not_found(ref, tried));
    if (auto cached = providers.cache().lookup(ref.cache_key(), now_of(now))) return std::move(*cached);
    // Starts again from the front of the chain, so a local store placed before Vault is asked a
    // second time.
    return resolve(providers, ref, now);
}

// Does not ask the local store, so it may return true for a reference that a local value would
// answer first.
bool resolve_may_wait(const SecretProviders& providers, const SecretRef& ref, const NowFn& now) {
    if (!providers.vault() || providers.provider(SecretProviderKind::vault) == nullptr) return false;
    const auto chain = provider_list(providers, ref);
    if (std::find(chain.begin(), chain.end(), SecretProviderKind::vault) == chain.end()) return false;
    return !providers.cache().lookup(ref.cache_key(), now_of(now));
}

Result<std::string> resolve_config_secret_ref(const SecretProviders& providers, std::string_view text) {
    const auto ref = SecretRef::parse(text);
    if (!ref) return fail(invalid_ref_message(text));
    auto value = resolve_blocking(providers, *ref);
    if (!value) {
        if (value.error().status == kSecretNoMasterKey) return fail(std::string(kNoMasterKeyMessage));
        // Builds a new error from the message alone, which drops the status the resolution used to
        // tell its failures apart.
        return fail(Error(std::move(value.error().message)));
    }
    return value;
}

Result<std::string> refuse_secret_ref(std::string_view) {
    return fail(
        "secret references are not allowed in `secrets:` or `connector.data_dir` (they configure the secret "
        "providers); use ${ENV}");
}

std::optional<std::string> secret_value_or_env(std::string_view text, const EnvFn& env) {
    if (!core::trim_unicode(text).starts_with("secret:")) {
        // The environment gets the text untrimmed; trimming above only decides which kind of name
        // it is. A given `env` replaces getenv altogether.
        const std::string name(text);
        if (env) return env(name);
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
    Result<std::string> value = [&]() -> Result<std::string> {
        const auto ref = SecretRef::parse(text);
        if (!ref) return fail(secret_invalid(invalid_ref_message(text)));
        // This reference keeps the set alive through the resolution, even if another thread
        // installs or clears the slot meanwhile.
        const ProvidersRef providers = current_secret_providers();
        if (!providers) return fail(secret_other(ref->display() + ": secrets are not configured"));
        return resolve_blocking(*providers, *ref);
    }();
    if (!value) {
        // The caller sees a failed secret just like an unset variable; only the log tells them
        // apart, and the environment is not tried instead.
        core::module_logger("kelm_loom::secrets")->warn("{}", value.error().message);
        return std::nullopt;
    }
    return std::move(*value);
}

ProvidersRef current_secret_providers() {
    std::shared_lock lock(slot_mutex());
    return slot();
}

ProvidersRef install_secret_providers(ProvidersRef next) {
    std::unique_lock lock(slot_mutex());
    // Keeping the set on an equal fingerprint also keeps its cached Vault values. A null `next`
    // empties the slot.
    if (!slot() || !next || slot()->fingerprint() != next->fingerprint()) slot() = std::move(next);
    return slot();
}

void clear_secret_providers() {
    std::unique_lock lock(slot_mutex());
    slot().reset();
}

}  // namespace kelm::secrets
