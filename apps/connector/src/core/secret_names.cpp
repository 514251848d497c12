/*
 * Strips the prefixes from each reference, then sorts and removes duplicates.
 */
#include "core/secret_names.hpp"

#include <algorithm>
#include <string_view>

namespace kelm::core {

std::vector<std::string> secret_names_from_refs(const std::vector<std::string>& refs) {
    constexpr std::string_view prefix = "secret:";
    std::vector<std::string> names;
    for (std::string_view ref : refs) {
        while (ref.starts_with(prefix)) ref.remove_prefix(prefix.size());
        // Copies the text, so the result doesn't depend on refs staying alive.
        names.emplace_back(ref);
    }
    std::sort(names.begin(), names.end());
    // std::unique drops adjacent duplicates only, so the sort must come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace kelm::core
