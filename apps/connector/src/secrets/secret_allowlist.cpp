/*
 * Matches one secret reference against the allowlist entries in turn; the first match permits it,
 * and an empty list permits nothing.
 */
#include "secrets/secret_allowlist.hpp"

#include "core/text.hpp"

namespace kelm::secrets {

bool env_allowlist_permits(std::span<const std::string> entries, const SecretRef& ref) {
    constexpr std::string_view kPrefix = "secret:";
    const std::string key = ref.cache_key();
    for (const auto& written : entries) {
        std::string_view pattern = core::trim_unicode(written);
        if (!pattern.starts_with(kPrefix)) continue;
        pattern.remove_prefix(kPrefix.size());
        if (pattern.ends_with('*')) {
            pattern.remove_suffix(1);
            // For "secret:*" the pattern is now empty, and an empty string begins every name, so
            // that entry always matches.
            if (std::string_view(key).starts_with(pattern) || std::string_view(ref.name).starts_with(pattern))
                return true;
        } else if (pattern == key || pattern == ref.name) {
            return true;
        }
    }
    return false;
}

}  // namespace kelm::secrets
