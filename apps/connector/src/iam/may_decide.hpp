// Who may decide a request that names a least role and, optionally, the
// people who may decide it whatever their role (approvals, go-live).
#pragma once

#include <string>
#include <vector>

#include "iam/identity.hpp"
#include "iam/role.hpp"

namespace kelm::iam {

// Yes at or above `required`; otherwise never for a viewer, and else only
// when a designated name (trimmed, ASCII case folded) is the caller's name
// or e-mail address. The configured API token is shared by whoever holds
// it, so its name never counts as a person's.
bool may_decide(const Identity& caller, Role required, const std::vector<std::string>& users);

}  // namespace kelm::iam
