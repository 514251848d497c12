// Prefetching the secrets of outbound settings: only permitted references
// are fetched, one after another and in order; failures and values are
// dropped unseen; with no providers nothing happens.
#include "flow/node_env/prefetch_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log_capture_test_support.hpp"
#include "flow/node_env/node_env_test_support.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::node_env {
namespace {

namespace asio = boost::asio;
using testing_support::env_with;
using testing_support::table_providers;
using testing_support::Texts;

// Plays the lane for one call: the coroutine runs on a private io_context driven by the calling
// thread. `detached` discards an exception that escapes the coroutine, so `done` is what tells a
// normal end from a lost one. Capturing by reference works because `run()` returns once the
// coroutine has no work left, before the locals go.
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
    EXPECT_TRUE(done);
}

TEST(PrefetchSecrets, FetchesOnlyPermittedReferencesInOrderAndDropsTheAnswers) {
    auto asked = std::make_shared<Texts>();
    const auto env =
        env_with({"secret:erp_*", "secret:gone"}, table_providers({{"erp_a", "value-a-1234"}, {"erp_b", "!"}}, asked));
    core::test_support::LogCapture secrets_log("kelm_loom::secrets");
    // `other` does not match `erp_*`, and neither does `erpx`, which lacks the underscore. The
    // expected list also shows that blanks after a name are trimmed (`erp_c `), that a blank
    // before `secret:` makes the text no secret reference, and that a repeated reference is asked
    // for again: erp_a comes first and last.
    prefetch(*env, {
                       "${secret:erp_a} and ${secret:other} ${secret:}",
                       "x ${secret:erp_b}${secret:bad name} ${secret:erp_c } ${ secret:erp_d } plain ${ERP_A} ${var:X}",
                       "${secret:gone}${secret:erp_a}",
                       "${secret:local:erpx}",
                   });
    // erp_b fails and gone is missing: the rest is fetched all the same.
    EXPECT_EQ(*asked, (Texts{"erp_a", "erp_b", "erp_c", "gone", "erp_a"}));
    // The failures of erp_b and gone leave no line under the secrets logger either: reporting them
    // is left to the expansion that follows.
    EXPECT_TRUE(secrets_log.lines().empty());
}

// A Vault stand-in that notes the thread each read runs on.
class ThreadNotingVault : public secrets::SecretProvider {
public:
    // The lock is needed because the reads come from a pool of two threads, so two of them may be
    // in here together.
    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view) override {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
        names.emplace_back(name);
        return std::optional<std::string>("vault-value");
    }
    std::mutex mu;
    std::vector<std::thread::id> threads;
    Texts names;
};

TEST(PrefetchSecrets, AVaultReadRunsOffTheLaneThreadAndLandsInTheCache) {
    secrets::SecretsConfig config;
    // With this order a reference that names no provider asks the local store first and Vault
    // after it; the local table is empty, so `erp/token` goes on to Vault.
    config.order = {"local", "vault"};
    config.vault = secrets::VaultConfig{.addr = "http://127.0.0.1:9", .token = "t"};
    auto built = secrets::SecretProviders::from_config(config, "/nonexistent-kelm-data", nullptr);
    ASSERT_TRUE(built) << built.error().message;
    auto providers = std::make_shared<secrets::SecretProviders>(std::move(*built));
    auto asked_local = std::make_shared<Texts>();
    providers->attach(secrets::SecretProviderKind::local,
                      std::make_unique<testing_support::TableStore>(std::map<std::string, std::string>{}, asked_local));
    auto vault = std::make_unique<ThreadNotingVault>();
    // Ownership moves to the providers below; the raw pointer stays usable for as long as
    // `providers` lives.
    auto* seen = vault.get();
    providers->attach(secrets::SecretProviderKind::vault, std::move(vault));
    const auto env = env_with({"secret:*"}, providers);

    prefetch(*env, {"${secret:erp/token}", "${secret:vault:erp/other#key}"});
    // The `#key` part is not in the name the provider receives, so `erp/other#key` is noted as
    // `erp/other`.
    ASSERT_EQ(seen->names, (Texts{"erp/token", "erp/other"}));
    // `prefetch` runs its io_context on this very thread, so this thread's id is the lane's.
    for (const auto& id : seen->threads) EXPECT_NE(id, std::this_thread::get_id());
    // The `vault:` reference skipped the local store, otherwise `erp/other` would be listed here
    // too.
    EXPECT_EQ(*asked_local, Texts{"erp/token"});

    // Cached now: the next prefetch asks Vault nothing.
    prefetch(*env, {"${secret:vault:erp/other#key}"});
    EXPECT_EQ(seen->names.size(), 2u);
}

// A Vault stand-in whose reads wait until the test lets them go.
class SilentVault : public secrets::SecretProvider {
public:
    // Has two modes. A `probe/` read waits for a second probe to arrive; another read waits for
    // `release()`. Both waits give up `mu` while they sleep, so a second reader and the test
    // thread can get in.
    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view) override {
        std::unique_lock lock(mu);
        if (name.starts_with("probe/")) {
            // Both reading threads here at once: nothing read before is
            // still running.
            ++probes;
            released.notify_all();
            released.wait(lock, [&] { return probes >= 2; });
            return std::optional<std::string>("probe-value");
        }
        // Counted before the wait, while `names` grows after it: `reads` tells how many reads have
        // started, `names` which have finished.
        ++reads;
        released.wait(lock, [&] { return open; });
        names.emplace_back(name);
        return std::optional<std::string>("vault-value");
    }
    // `open` stays true, so reads that start after this pass without waiting.
    void release() {
        std::lock_guard lock(mu);
        open = true;
        released.notify_all();
    }
    int read_count() {
        std::lock_guard lock(mu);
        return reads;
    }
    std::mutex mu;
    std::condition_variable released;
    bool open = false;
    int reads = 0;
    int probes = 0;
    Texts names;
};

// A step that runs out of time while Vault does not answer stops waiting at
// once, however many lanes wait on the two reading threads; the reads go on.
TEST(PrefetchSecrets, AStepOutOfTimeStopsWaitingForASilentVault) {
    using namespace std::chrono_literals;
    using namespace boost::asio::experimental::awaitable_operators;
    // `callers` is the number of coroutines that prefetch at the same time on one lane; three of
    // them outnumber the two reading threads, so one fetch has to queue.
    struct Case {
        std::string what;
        Texts texts;
        int callers;
    };
    const std::vector<Case> cases = {
        {"one reference", {"${secret:vault:erp/a#k}"}, 1},
        {"three references", {"${secret:vault:erp/a#k} ${secret:vault:erp/b#k} ${secret:vault:erp/c#k}"}, 1},
        {"more callers than reading threads", {"${secret:vault:erp/a#k}"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        secrets::SecretsConfig config;
        config.order = {"vault"};
        config.vault = secrets::VaultConfig{.addr = "http://127.0.0.1:9", .token = "t"};
        auto built = secrets::SecretProviders::from_config(config, "/nonexistent-kelm-data", nullptr);
        ASSERT_TRUE(built) << built.error().message;
        auto providers = std::make_shared<secrets::SecretProviders>(std::move(*built));
        auto vault = std::make_unique<SilentVault>();
        auto* silent = vault.get();
        providers->attach(secrets::SecretProviderKind::vault, std::move(vault));
        const auto env = env_with({"secret:*"}, providers);

        asio::io_context io;
        std::atomic<int> gave_up{0};
        for (int i = 0; i < c.callers; ++i)
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
                    // Whichever side ends first cancels the other. No read can finish before
                    // `release()`, so while Vault is silent it is the timer that ends the wait,
                    // and `gave_up` counts callers whose cancelled prefetch really returned.
                    co_await (prefetch_secrets(*env, c.texts) || limit.async_wait(asio::use_awaitable));
                    ++gave_up;
                },
                asio::detached);
        std::thread lane([&] { io.run(); });
        // One limit for both polling loops: a caller that does not come back shows up as a failed
        // expectation after 30 seconds, not as a test that hangs.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (gave_up.load() < c.callers && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(gave_up.load(), c.callers) << "the lanes waited for Vault";
        // The reads themselves start on their threads in their own time.
        while (silent->read_count() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        EXPECT_GE(silent->read_count(), 1);
        // Has to come before the join: a caller still waiting on its read could not end otherwise,
        // and `lane` would not either.
        silent->release();
        lane.join();

        // The abandoned reads go on once Vault answers, and end: two reads
        // that meet on the two reading threads come after all of them.
        std::thread other([&] { prefetch(*env, {"${secret:vault:probe/1#k}"}); });
        prefetch(*env, {"${secret:vault:probe/2#k}"});
        other.join();
        std::lock_guard lock(silent->mu);
        // `erp/a` is the first reference in each case, so one check fits them all. The lock is
        // taken because `names` was written on the reading threads.
        EXPECT_NE(std::ranges::find(silent->names, "erp/a"), silent->names.end());
    }
}

// Neither entry admits `secret:erp_a`: one names no secret, the other lacks the `secret:` prefix.
// The store holds a value for it, so an empty `asked` shows that the allowlist stopped the
// reference before any provider was asked.
TEST(PrefetchSecrets, WithoutSecretEntriesNothingIsFetched) {
    auto asked = std::make_shared<Texts>();
    const auto env = env_with({"secret:", "erp_a"}, table_providers({{"erp_a", "value"}}, asked));
    prefetch(*env, {"${secret:erp_a}"});
    EXPECT_TRUE(asked->empty());
}

TEST(PrefetchSecrets, FallsBackToTheProcessWideProvidersAndReturnsAtOnceWithout) {
    auto asked = std::make_shared<Texts>();
    const auto env = env_with({"secret:*"}, nullptr);
    const Texts texts{"${secret:erp_a}", "${secret:vault:erp_b}"};

    // The process-wide providers outlive a test, so they are cleared before the case that needs
    // none and after each install.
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
    // Both tables are empty but note what they are asked. `asked` still holding just the earlier
    // erp_a shows that the process-wide store was not consulted, not even after the environment's
    // own store had no value.
    secrets::install_secret_providers(table_providers({}, asked));
    const auto with_own = env_with({"secret:*"}, table_providers({}, own));
    prefetch(*with_own, {"${secret:erp_c}"});
    secrets::clear_secret_providers();
    EXPECT_EQ(*own, Texts{"erp_c"});
    EXPECT_EQ(*asked, Texts{"erp_a"});
}

}  // namespace
}  // namespace kelm::pipeline::node_env
