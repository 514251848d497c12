#include "flow/node_env/prefetch_secrets.hpp"

#include <vector>

#include "core/blocking_call.hpp"
#include "core/blocking_pool.hpp"
#include "secrets/secret_allowlist.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::node_env {

namespace {

// Vault reads are blocking libcurl calls; they run here so that the lane
// that asked goes on serving other records meanwhile. Never destroyed: a
// read still in flight at exit must not hold the process up.
core::BlockingPool& secret_fetch_threads() {
    static auto* pool = new core::BlockingPool(2);
    return *pool;
}

}  // namespace

boost::asio::awaitable<void> prefetch_secrets(const HttpEnv& env, std::span<const std::string> texts) {
    const secrets::ProvidersRef providers = env.secrets ? env.secrets : secrets::current_secret_providers();
    if (!providers) co_return;
    std::vector<secrets::SecretRef> refs;
    bool may_wait = false;
    for (const std::string& text : texts) {
        for (const std::string& inner : secrets::secret_refs_in(text)) {
            auto ref = secrets::SecretRef::parse(inner);
            if (!ref || !secrets::env_allowlist_permits(env.secret_allowlist, *ref)) continue;
            may_wait = may_wait || secrets::resolve_may_wait(*providers, *ref);
            refs.push_back(std::move(*ref));
        }
    }
    // The providers keep what they fetched; the answers themselves are not
    // wanted here.
    auto fetch = [providers, refs = std::move(refs)] {
        for (const auto& ref : refs) (void)secrets::resolve(*providers, ref);
        return true;
    };
    if (!may_wait) {
        fetch();
        co_return;
    }
    // A step that runs out of time (its node's limit, the invocation's
    // deadline) stops waiting at once; the reads go on and fill the cache.
    co_await core::call_blocking_cancellable(secret_fetch_threads(), std::move(fetch));
}

}  // namespace kelm::pipeline::node_env
