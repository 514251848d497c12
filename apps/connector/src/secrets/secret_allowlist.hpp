// Which secret references outbound settings may use: the "secret:" entries
// of transform.executor.http_env_allowlist. The list is held once by the
// node environment and borrowed here as a span.
#pragma once

#include <span>
#include <string>

#include "secrets/secret_ref.hpp"

namespace kelm::secrets {

// True when an entry, trimmed, is "secret:" and a pattern that equals the
// reference's name or its NAME#FIELD key, or a pattern ending in "*" whose
// rest begins either of them ("secret:*" permits every reference). The
// provider prefix takes no part; letter case counts. Entries without the
// "secret:" prefix permit nothing.
bool env_allowlist_permits(std::span<const std::string> entries, const SecretRef& ref);

}  // namespace kelm::secrets
