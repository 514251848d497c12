/*
 * Flags a name as a credential when one of a few hint words occurs anywhere in it.
 */
#include "secrets/credential_name.hpp"

#include <array>
#include <string>

#include "core/text.hpp"

namespace kelm::secrets {

bool is_credential_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kHints = {"key",   "secret", "pass",      "pwd",
                                                               "token", "auth",   "signature", "credential"};
    // The hints are lowercase, so "PWD" matches only once folded.
    const std::string lower = core::ascii_lower(name);
    for (std::string_view hint : kHints)
        if (lower.find(hint) != std::string::npos) return true;
    return false;
}

}  // namespace kelm::secrets
