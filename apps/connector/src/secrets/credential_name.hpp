// Which setting and header names count as credentials: their values must be
// secret references, never text in the clear.
#pragma once

#include <string_view>

namespace kelm::secrets {

// A name that suggests a credential ("x-api-key", "Authorization",
// "passwd"): its values must be references.
bool is_credential_name(std::string_view name);

}  // namespace kelm::secrets
