#include "secrets/secret_providers.hpp"

#include <gtest/gtest.h>

#include "secrets/secrets_test_support.hpp"
#include "test_support/vault_stand_in.hpp"

namespace kelm::secrets {
namespace {

using testing::outcome;
using testing::VaultStandIn;

// The local store as the resolution sees it: values by name, and names
// whose reading fails as an unreadable file does.
class MemoryLocal final : public LocalSecrets {
public:
    std::map<std::string, std::string> values;
    std::map<std::string, Error> broken;
    // Counts each call, failed ones included, so that a test can show the store was not asked.
    int fetches = 0;

    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view) override {
        ++fetches;
        // Looked up before `values`, so a name in both maps fails. This lets a test break a name
        // that the fixture already fills.
        if (auto it = broken.find(std::string(name)); it != broken.end()) return fail(it->second);
        if (auto it = values.find(std::string(name)); it != values.end()) return std::optional(it->second);
        return std::optional<std::string>();
    }
    // The resolution only calls fetch on this store; these members are here to satisfy the
    // interface.
    Result<std::vector<LocalSecretItem>> list() override { return std::vector<LocalSecretItem>{}; }
    Result<bool> put(std::string_view, std::string_view) override { return false; }
    Result<bool> remove(std::string_view) override { return false; }
    bool writable() const override { return true; }
};

struct FakeClock {
    SecretClock::time_point now{std::chrono::hours(1000)};
    // The function reads `now` through this object, so moving the clock forward affects functions
    // already handed out. The clock must outlive them.
    NowFn fn() {
        return [this] { return now; };
    }
};

struct Setup {
    std::shared_ptr<SecretProviders> providers;
    // Points into the store that `providers` owns, so it is valid only as long as that set lives.
    MemoryLocal* local = nullptr;
};

// Providers with the local store given and, when `vault_addr` is set, Vault
// with the token "root-token".
Setup make_providers(std::vector<std::string> order, std::optional<std::string> vault_addr,
                     std::map<std::string, std::string> local_values = {},
                     std::optional<std::uint64_t> cache_ttl = std::nullopt, NowFn now = {}) {
    SecretsConfig cfg;
    cfg.order = std::move(order);
    cfg.cache_ttl_secs = cache_ttl;
    if (vault_addr) {
        VaultConfig v;
        v.addr = *vault_addr;
        v.token = "root-token";
        cfg.vault = v;
    }
    auto built = SecretProviders::from_config(cfg, "/nonexistent/data", nullptr);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(built) << built.error().message;
    Setup out;
    out.providers = std::make_shared<SecretProviders>(std::move(*built));
    auto local = std::make_unique<MemoryLocal>();
    local->values = std::move(local_values);
    // Taken before the move below, which leaves `local` null.
    out.local = local.get();
    // This clock goes to the Vault client only. Cache expiry follows the clock passed to resolve,
    // so tests with a FakeClock hand it to both.
    attach_secret_providers(*out.providers, std::move(local), now ? now : NowFn(&SecretClock::now));
    return out;
}

// Gives the value itself, or "error <status>: <message>" on failure, so one string comparison
// covers both. A text that does not parse is reported and replaced by an empty reference, and the
// test goes on.
std::string resolve_text(const SecretProviders& p, std::string_view text, const NowFn& now = {}) {
    const auto ref = SecretRef::parse(text);
    EXPECT_TRUE(ref) << text;
    return outcome(resolve(p, ref.value_or(SecretRef{}), now));
}

std::string blocking_text(const SecretProviders& p, std::string_view text, const NowFn& now = {}) {
    const auto ref = SecretRef::parse(text);
    EXPECT_TRUE(ref) << text;
    return outcome(resolve_blocking(p, ref.value_or(SecretRef{}), now));
}

class SecretResolution : public ::testing::Test {
protected:
    void SetUp() override {
        vault.accept_token("root-token");
        // `x` has a different value in each store, so the result shows which one answered. A
        // reference without a key reads the field `value`.
        vault.put("x", {{"value", "vault-x"}});
        vault.put("vonly", {{"value", "vault-vonly"}});
        vault.put("k", {{"f", "field"}, {"g", "other"}});
        vault.put("denied", {{"value", "never"}});
        // The secret exists in Vault and under the same name in the local store, so a 403 that
        // fell through would show up as "local-denied".
        vault.forbid("denied");
    }
    VaultStandIn vault;
    const std::map<std::string, std::string> local_values{
        {"x", "local-x"}, {"localonly", "local-only"}, {"denied", "local-denied"}, {"k", "local-k"}};
};

TEST_F(SecretResolution, ProviderOrderAndMessages) {
    struct Case {
        // Empty stands for the default order, local and then Vault, as the message for
        // `secret:nothing` shows.
        std::vector<std::string> order;
        bool with_vault;
        std::string ref, want;
    };
    // The "looked in" list names only providers that were really asked. For `k#f` with the order
    // {local}, the key rules out the local store and Vault is not in the chain, so the list is
    // empty. `vault:nothing` carries the Vault client's own message instead, because a 404 ends a
    // reference that names its provider.
    const Case cases[] = {
        {{}, true, "secret:x", "local-x"},
        {{}, true, "secret:vonly", "vault-vonly"},
        {{}, true, "secret:vault:x", "vault-x"},
        {{}, true, "secret:local:vonly", "error 404: secret 'local:vonly' not found (looked in: local)"},
        {{}, true, "secret:nothing", "error 404: secret 'nothing' not found (looked in: local, vault)"},
        {{}, true, "secret:k#f", "field"},
        {{}, true, "secret:vault:k#g", "other"},
        {{}, true, "secret:vault:nothing", "error 404: secret 'vault:nothing' not found in vault"},
        {{}, true, "secret:nothing#f", "error 404: secret 'nothing#f' not found (looked in: vault)"},
        {{"vault", "local"}, true, "secret:x", "vault-x"},
        {{"vault", "local"}, true, "secret:localonly", "local-only"},
        {{"vault", "local"},
         true,
         "secret:denied",
         "error 500: vault refused to read secret 'denied' (HTTP 403 Forbidden): check the token's policy"},
        {{"local", "local"}, true, "secret:nothing", "error 404: secret 'nothing' not found (looked in: local, local)"},
        {{"local"}, true, "secret:vonly", "error 404: secret 'vonly' not found (looked in: local)"},
        {{"local"}, true, "secret:vault:vonly", "vault-vonly"},
        {{"local"}, true, "secret:k#f", "error 404: secret 'k#f' not found (looked in: )"},
        {{}, false, "secret:app#token", "error 404: secret 'app#token' not found (looked in: )"},
        {{}, false, "secret:vault:app", "error 404: secret 'vault:app' not found (looked in: )"},
        {{}, false, "secret:nothing", "error 404: secret 'nothing' not found (looked in: local)"},
    };
    for (const auto& c : cases) {
        // A new set for each case, so no cached value carries over from the one before.
        auto set = make_providers(c.order, c.with_vault ? std::optional(vault.addr()) : std::nullopt, local_values);
        EXPECT_EQ(resolve_text(*set.providers, c.ref), c.want) << c.ref;
        // Runs on the same set after resolve, so a Vault value may come from the cache here;
        // errors are worked out afresh.
        EXPECT_EQ(blocking_text(*set.providers, c.ref), c.want) << c.ref;
    }
}

TEST_F(SecretResolution, ReferencesWithAKeyNeverAskTheLocalStore) {
    auto set = make_providers({}, vault.addr(), local_values);
    EXPECT_EQ(resolve_text(*set.providers, "secret:k#f"), "field");
    // The local store does hold a `k`, so the zero shows that it was skipped and not that it
    // missed.
    EXPECT_EQ(set.local->fetches, 0);
}

TEST_F(SecretResolution, LocalStoreErrorEndsTheResolution) {
    auto set = make_providers({}, vault.addr(), local_values);
    // Vault could answer both names, so an error here means the chain stopped at the local store.
    // The empty request list below confirms it.
    set.local->broken.emplace("vonly", secret_other("/data/secrets.enc is corrupt"));
    set.local->broken.emplace("x", secret_no_master_key());
    EXPECT_EQ(resolve_text(*set.providers, "secret:vonly"), "error 500: /data/secrets.enc is corrupt");
    EXPECT_EQ(blocking_text(*set.providers, "secret:x"), "error 409: " + std::string(kNoMasterKeyMessage));
    EXPECT_TRUE(vault.requests().empty());
    // A `vault:` reference does not touch the local store.
    EXPECT_EQ(resolve_text(*set.providers, "secret:vault:vonly"), "vault-vonly");
}

// With a lifetime of 300 seconds, a value stored at second 0 still answers at 299 and is fetched
// again at 300.
TEST_F(SecretResolution, VaultValuesAreCachedUntilTheirTimeIsUp) {
    FakeClock clock;
    auto set = make_providers({"vault"}, vault.addr(), {}, 300, clock.fn());
    const auto& p = *set.providers;
    EXPECT_EQ(resolve_text(p, "secret:x", clock.fn()), "vault-x");
    // Changing the stored value makes a cached answer differ from a fresh one.
    vault.put("x", {{"value", "vault-x-2"}});
    // The prefix is not part of the cache key.
    EXPECT_EQ(resolve_text(p, "secret:vault:x", clock.fn()), "vault-x");
    clock.now += std::chrono::seconds(299);
    EXPECT_EQ(blocking_text(p, "secret:x", clock.fn()), "vault-x");
    // Three reads, one request: the first filled the cache for the other two.
    EXPECT_EQ(vault.requests().size(), 1u);
    clock.now += std::chrono::seconds(1);
    EXPECT_EQ(resolve_text(p, "secret:x", clock.fn()), "vault-x-2");
    EXPECT_EQ(vault.requests().size(), 2u);
    // A field is an entry of its own.
    EXPECT_EQ(resolve_text(p, "secret:k#f", clock.fn()), "field");
    EXPECT_EQ(resolve_text(p, "secret:k#g", clock.fn()), "other");
    // Two requests for `x` and one for each field of `k`.
    EXPECT_EQ(vault.requests().size(), 4u);
}

TEST_F(SecretResolution, FailuresAreNotCachedAndTtlZeroCachesNothing) {
    FakeClock clock;
    auto set = make_providers({"vault"}, vault.addr(), {}, 0, clock.fn());
    EXPECT_EQ(resolve_text(*set.providers, "secret:x", clock.fn()), "vault-x");
    EXPECT_EQ(blocking_text(*set.providers, "secret:x", clock.fn()), "vault-x");
    // Each of the two reads went to Vault, since nothing was kept between them.
    EXPECT_EQ(vault.requests().size(), 2u);
    EXPECT_EQ(set.providers->cache().size(), 0u);

    auto cached = make_providers({"vault"}, vault.addr(), {}, 300, clock.fn());
    EXPECT_EQ(resolve_text(*cached.providers, "secret:later", clock.fn()),
              "error 404: secret 'later' not found (looked in: vault)");
    // The clock has not moved since the 404, so a cached failure would still be in force at the
    // next read.
    vault.put("later", {{"value", "now-there"}});
    EXPECT_EQ(resolve_text(*cached.providers, "secret:later", clock.fn()), "now-there");
}

TEST_F(SecretResolution, EveryObtainedValueIsRegisteredForMasking) {
    std::vector<std::string> registered;
    // The registrar holds a reference to `registered`, so it must be taken out before that vector
    // goes away.
    set_secret_registrar([&](std::string_view holder, std::string_view v) {
        registered.emplace_back(std::string(holder) + "=" + std::string(v));
    });
    auto set = make_providers({}, vault.addr(), local_values);
    EXPECT_EQ(resolve_text(*set.providers, "secret:x"), "local-x");
    EXPECT_EQ(resolve_text(*set.providers, "secret:vonly"), "vault-vonly");
    EXPECT_EQ(resolve_text(*set.providers, "secret:vault:k#f"), "field");
    EXPECT_EQ(blocking_text(*set.providers, "secret:localonly"), "local-only");
    // Only the status is compared. This lookup finds nothing and so must add no entry to the list.
    EXPECT_EQ(resolve_text(*set.providers, "secret:nothing").substr(0, 9), "error 404");
    set_secret_registrar(nullptr);
    // The holder is the provider and the name, with the field for a Vault value that has one.
    // `localonly` appears once although it went through resolve_blocking, because the local store
    // answered before the full chain was needed.
    EXPECT_EQ(registered, (std::vector<std::string>{"local:x=local-x", "vault:vonly=vault-vonly", "vault:k#f=field",
                                                    "local:localonly=local-only"}));
}

// Nothing at start-up points the resolution at the mask registry: values from
// Vault must reach it on their own, or they would show in errors and traces.
TEST_F(SecretResolution, VaultValuesAreMaskedWithoutARegistrarSet) {
    vault.put("masked", {{"value", "vault-masked-7d2e"}});
    auto set = make_providers({"vault"}, vault.addr());
    // Without this check, a value left in the registry earlier would make the later one pass for
    // the wrong reason.
    ASSERT_FALSE(secret_registry().contains("vault-masked-7d2e"));
    EXPECT_EQ(resolve_text(*set.providers, "secret:vault:masked"), "vault-masked-7d2e");
    EXPECT_TRUE(secret_registry().contains("vault-masked-7d2e"));
    EXPECT_EQ(redact_secret_values("token=vault-masked-7d2e").find("vault-masked-7d2e"), std::string::npos);
    // The registry outlives the test, so the value is released under the holder that resolve gave
    // it: "vault:" and the cache key.
    release_secret_value("vault:masked");
}

TEST_F(SecretResolution, BlockingResolutionAnswersLocalAndCachedValuesWithoutVault) {
    FakeClock clock;
    auto set = make_providers({}, vault.addr(), local_values, 300, clock.fn());
    // Fills the cache. The blocking call for `vonly` below misses in the local store, reaches
    // Vault in the order and finds the value there without a request.
    EXPECT_EQ(resolve_text(*set.providers, "secret:vonly", clock.fn()), "vault-vonly");
    const auto before = vault.requests().size();
    EXPECT_EQ(blocking_text(*set.providers, "secret:x", clock.fn()), "local-x");
    EXPECT_EQ(blocking_text(*set.providers, "secret:vonly", clock.fn()), "vault-vonly");
    EXPECT_EQ(vault.requests().size(), before);
}

// Entries live 10 seconds here. The size is tested before the new entry goes in: 1024 old entries
// plus one give 1025 with nothing dropped, while 1025 old ones are purged and leave only the new
// one.
TEST(SecretCachePurge, ExpiredEntriesGoOnlyPastTheThreshold) {
    using Clock = SecretCache::Clock;
    const Clock::time_point t0{std::chrono::hours(5)};
    struct Case {
        std::size_t filled;
        std::chrono::seconds later;
        std::size_t size_after;
    };
    const Case cases[] = {
        {1024, std::chrono::seconds(20), 1025},  // at the threshold: nothing is dropped
        {1025, std::chrono::seconds(20), 1},     // past it: every expired entry goes
        {1025, std::chrono::seconds(10), 1},     // expiring exactly now counts as expired
        {1025, std::chrono::seconds(9), 1026},   // all live: the map grows
    };
    for (const auto& c : cases) {
        SecretCache cache(10);
        // Filled at a single instant, so no entry expires during the filling and all of them
        // expire together at 10 seconds.
        for (std::size_t i = 0; i < c.filled; ++i) cache.store("k" + std::to_string(i), "v", t0);
        cache.store("new", "v", t0 + c.later);
        EXPECT_EQ(cache.size(), c.size_after) << c.filled << " " << c.later.count();
        // The entry whose store set off the purge must survive it.
        EXPECT_EQ(cache.lookup("new", t0 + c.later), "v");
    }
}

TEST(SecretConfigHooks, Messages) {
    auto set = make_providers({}, std::nullopt, {{"db", "pw"}});
    set.local->broken.emplace("locked", secret_no_master_key());
    struct Case {
        std::string text, want;
    };
    // The status reads 0 throughout because the hook passes on the message alone. Spaces around a
    // reference are accepted, but the message for a malformed one repeats the text as written,
    // trailing space included.
    const Case cases[] = {
        {"secret:db", "pw"},
        {" secret:local:db ", "pw"},
        {"secret:/abs",
         "error 0: '${secret:/abs}' is not a valid secret reference (use ${secret:name} or ${secret:vault:path#key})"},
        {"secret:local:app#k ",
         "error 0: '${secret:local:app#k }' is not a valid secret reference (use ${secret:name} or "
         "${secret:vault:path#key})"},
        {"secret:locked", "error 0: " + std::string(kNoMasterKeyMessage)},
        {"secret:none", "error 0: secret 'none' not found (looked in: local)"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(resolve_config_secret_ref(*set.providers, c.text)), c.want);

    EXPECT_EQ(outcome(refuse_secret_ref("secret:x")),
              "error 0: secret references are not allowed in `secrets:` or `connector.data_dir` (they configure the "
              "secret providers); use ${ENV}");
}

TEST(SecretValueOrEnv, EnvironmentOrInstalledProviders) {
    const EnvFn env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "HOOK_KEY") return "from-env";
        // The leading space is part of the name: a lookup with trimmed text would miss this entry.
        if (name == " secretive") return "spaced";
        return std::nullopt;
    };
    // The slot is shared by the whole process, so the test empties it first and again at the end.
    clear_secret_providers();
    EXPECT_EQ(secret_value_or_env("HOOK_KEY", env), "from-env");
    EXPECT_EQ(secret_value_or_env(" secretive", env), "spaced");
    EXPECT_EQ(secret_value_or_env("MISSING", env), std::nullopt);
    // Not configured: logged and nothing returned.
    EXPECT_EQ(secret_value_or_env("secret:hook", env), std::nullopt);

    auto set = make_providers({}, std::nullopt, {{"hook", "signing-key"}});
    install_secret_providers(set.providers);
    EXPECT_EQ(secret_value_or_env("secret:hook", env), "signing-key");
    EXPECT_EQ(secret_value_or_env(" secret:local:hook ", env), "signing-key");
    EXPECT_EQ(secret_value_or_env("secret:a..b", env), std::nullopt);
    EXPECT_EQ(secret_value_or_env("secret:other", env), std::nullopt);
    clear_secret_providers();
}

// The sets are compared by pointer: `first` and `same` are separate objects built from equal
// settings, so getting `first` back shows that `same` was not installed. `other` differs in its
// order alone, which is enough to replace the set.
TEST(SecretProviderSlot, AnEqualFingerprintKeepsTheInstalledSet) {
    clear_secret_providers();
    auto first = make_providers({}, std::nullopt);
    auto same = make_providers({}, std::nullopt);
    auto other = make_providers({"vault"}, std::nullopt);
    EXPECT_EQ(install_secret_providers(first.providers), first.providers);
    EXPECT_EQ(install_secret_providers(same.providers), first.providers);
    EXPECT_EQ(current_secret_providers(), first.providers);
    EXPECT_EQ(install_secret_providers(other.providers), other.providers);
    EXPECT_EQ(current_secret_providers(), other.providers);
    clear_secret_providers();
    EXPECT_EQ(current_secret_providers(), nullptr);
}

}  // namespace
}  // namespace kelm::secrets
