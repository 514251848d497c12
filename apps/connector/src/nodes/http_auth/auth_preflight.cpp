// Proving ahead of a recorded (dry-run) request that a block would
// authenticate: references expand, and a JWT signing key loads.
#include "nodes/http_auth/auth_spec.hpp"
#include "nodes/http_auth/jwt_signer.hpp"
#include "flow/node_env/expand_setting_refs.hpp"

namespace kelm::pipeline::http_auth {

Result<void> AuthSpec::preflight(const node_env::HttpEnv& env) const {
    for (const auto& setting : resolve()) {
        auto expanded = node_env::expand_setting_refs(setting.value, env, "http auth");
        if (!expanded) return std::unexpected(std::move(expanded.error()));
    }
    if (const auto* jwt = std::get_if<Oauth2JwtBearer>(this)) {
        auto key = node_env::expand_setting_refs(jwt->private_key, env, "http auth");
        if (!key) return std::unexpected(std::move(key.error()));
        auto signer = JwtSigner::from_pem(jwt_algorithm_or_default(jwt->algorithm), *key);
        if (!signer) return std::unexpected(std::move(signer.error()));
    }
    return {};
}

}  // namespace kelm::pipeline::http_auth
