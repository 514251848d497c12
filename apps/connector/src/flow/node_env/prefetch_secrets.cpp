#include "flow/node_env/prefetch_secrets.hpp"

#include "secrets/secret_allowlist.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::node_env {

boost::asio::awaitable<void> prefetch_secrets(const HttpEnv& env, std::span<const std::string> texts) {
    const secrets::ProvidersRef providers = env.secrets ? env.secrets : secrets::current_secret_providers();
    if (!providers) co_return;
    for (const std::string& text : texts) {
        for (const std::string& inner : secrets::secret_refs_in(text)) {
            const auto ref = secrets::SecretRef::parse(inner);
            if (!ref || !secrets::env_allowlist_permits(env.secret_allowlist, *ref)) continue;
            // The providers keep what they fetched; the answer itself is not wanted here.
            (void)secrets::resolve(*providers, *ref);
        }
    }
}

}  // namespace kelm::pipeline::node_env
