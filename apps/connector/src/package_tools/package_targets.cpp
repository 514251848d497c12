/*
 * Pairs the process-wide package index with live registries that the caller hands over by value.
 */
#include "package_tools/package_targets.hpp"

#include "packages/package_index.hpp"

namespace kelm::package_tools {

PackageTargets PackageTargets::of(packages::LiveRegistries live) {
    return PackageTargets{.index = packages::package_index(), .live = std::move(live)};
}

}  // namespace kelm::package_tools
