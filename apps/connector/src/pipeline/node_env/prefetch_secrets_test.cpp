// Prefetching the secrets of outbound settings: only permitted references
// are fetched, one after another and in order; failures and values are
// dropped unseen; with no providers nothing happens.
#include "pipeline/node_env/prefetch_secrets.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log_capture_test_support.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::node_env {
namespace {

namespace asio = boost::asio;
using Texts = std::vector<std::string>;

// The local store as a table; records every name asked for. A name mapped
// to "!" fails as a broken store would.
class TableStore : public secrets::SecretProvider {
public:
    TableStore(std::map<std::string, std::string> values, std::shared_ptr<Texts> asked)
        : values_(std::move(values)), asked_(std::move(asked)) {}
    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view reference) override {
        // Recorded before the lookup, so names that are missing or fail are seen by the tests too.
        asked_->emplace_back(name);
        const auto it = values_.find(std::string(name));
        // A missing name is a success without a value, distinct from the failure that "!" stands
        // for.
        if (it == values_.end()) return std::optional<std::string>();
        if (it->second == "!") return fail(secrets::secret_other(std::string(reference) + ": store broken"));
        return std::optional<std::string>(it->second);
    }

private:
    std::map<std::string, std::string> values_;
    // Shared with the test, which reads the names after the store itself has been moved into the
    // providers.
    std::shared_ptr<Texts> asked_;
};

std::shared_ptr<secrets::SecretProviders> table_providers(std::map<std::string, std::string> values,
                                                          std::shared_ptr<Texts> asked) {
    secrets::SecretsConfig config;
    // Only the local kind is in the order, and the table attached below serves as that kind, so
    // lookups reach the table.
    config.order = {"local"};
    auto built = secrets::SecretProviders::from_config(config, "/nonexistent-kelm-data", nullptr);
    EXPECT_TRUE(built) << built.error().message;
    auto providers = std::make_shared<secrets::SecretProviders>(std::move(*built));
    providers->attach(secrets::SecretProviderKind::local,
                      std::make_unique<TableStore>(std::move(values), std::move(asked)));
    return providers;
}

// A null `providers` leaves the environment without its own, which makes the process-wide ones
// serve.
std::shared_ptr<HttpEnv> env_with(Texts secret_allowlist, secrets::ProvidersRef providers) {
    auto env = std::make_shared<HttpEnv>();
    env->secret_allowlist = std::move(secret_allowlist);
    env->secrets = std::move(providers);
    return env;
}

// Runs the coroutine to its end on a private io_context. The captured references stay valid
// because run() returns before this function does.
void prefetch(const HttpEnv& env, const Texts& texts) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await prefetch_secrets(env, texts);
            done = true;
        },
        asio::detached);
    io.run();
    // A detached coroutine drops its exception, and run() also returns if the coroutine never
    // resumes; the flag catches both.
    EXPECT_TRUE(done);
}

TEST(PrefetchSecrets, FetchesOnlyPermittedReferencesInOrderAndDropsTheAnswers) {
    auto asked = std::make_shared<Texts>();
    const auto env =
        env_with({"secret:erp_*", "secret:gone"}, table_providers({{"erp_a", "value-a-1234"}, {"erp_b", "!"}}, asked));
    // Set up before the prefetch, so that a line logged for the failing erp_b or the missing
    // "gone" would be caught.
    core::test_support::LogCapture secrets_log("kelm_loom::secrets");
    // Never asked for: "other" and "erpx", which no entry permits ("erpx" lacks the underscore of
    // "erp_*"), the empty name, "bad name", and the reference with a blank before "secret:". The
    // blank after erp_c is trimmed. erp_a appears twice and is asked for twice, as repeats are not
    // merged.
    prefetch(*env, {
                       "${secret:erp_a} and ${secret:other} ${secret:}",
                       "x ${secret:erp_b}${secret:bad name} ${secret:erp_c } ${ secret:erp_d } plain ${ERP_A} ${var:X}",
                       "${secret:gone}${secret:erp_a}",
                       "${secret:local:erpx}",
                   });
    // erp_b fails and gone is missing: the rest is fetched all the same.
    EXPECT_EQ(*asked, (Texts{"erp_a", "erp_b", "erp_c", "gone", "erp_a"}));
    EXPECT_TRUE(secrets_log.lines().empty());
}

TEST(PrefetchSecrets, WithoutSecretEntriesNothingIsFetched) {
    auto asked = std::make_shared<Texts>();
    // Neither entry permits anything here: "secret:" names no secret, and "erp_a" lacks the
    // prefix, so it is an environment variable name. The store does hold erp_a, so an empty list
    // can only come from the allowlist.
    const auto env = env_with({"secret:", "erp_a"}, table_providers({{"erp_a", "value"}}, asked));
    prefetch(*env, {"${secret:erp_a}"});
    EXPECT_TRUE(asked->empty());
}

TEST(PrefetchSecrets, FallsBackToTheProcessWideProvidersAndReturnsAtOnceWithout) {
    auto asked = std::make_shared<Texts>();
    const auto env = env_with({"secret:*"}, nullptr);
    const Texts texts{"${secret:erp_a}", "${secret:vault:erp_b}"};

    // The providers are process-wide state, so the test clears them before relying on their
    // absence and again after each install, to keep them from reaching other tests.
    secrets::clear_secret_providers();
    prefetch(*env, texts);
    EXPECT_TRUE(asked->empty());

    secrets::install_secret_providers(table_providers({{"erp_a", "value"}}, asked));
    prefetch(*env, texts);
    secrets::clear_secret_providers();
    // A `vault:` reference never asks the local store.
    EXPECT_EQ(*asked, Texts{"erp_a"});

    // The environment's own providers win over the process-wide ones.
    auto own = std::make_shared<Texts>();
    // Both tables are empty, which is enough: a store records the name even when it has no value.
    secrets::install_secret_providers(table_providers({}, asked));
    const auto with_own = env_with({"secret:*"}, table_providers({}, own));
    prefetch(*with_own, {"${secret:erp_c}"});
    secrets::clear_secret_providers();
    EXPECT_EQ(*own, Texts{"erp_c"});
    // Still the single entry from the earlier prefetch, so the process-wide store was not asked
    // for erp_c.
    EXPECT_EQ(*asked, Texts{"erp_a"});
}

}  // namespace
}  // namespace kelm::pipeline::node_env
