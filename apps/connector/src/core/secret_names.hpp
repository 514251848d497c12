// The secret names a set of secret reference texts needs, as a reference
// scanner captures them ("secret:" and the rest of the reference).
#pragma once

#include <string>
#include <vector>

namespace kelm::core {

// Each "secret:" prefix (a repeated one too) removed, nothing else; sorted
// bytewise, each name once.
std::vector<std::string> secret_names_from_refs(const std::vector<std::string>& refs);

}  // namespace kelm::core
