// What a package operation reads and changes: the installed-package index
// and the live registries (event catalogue, app store and, when the engine
// runs, the OpenAPI registry). Handles only; each store takes its own locks
// per call.
#pragma once

#include <memory>

#include "packages/package_context.hpp"

namespace kelm::packages {
class PackageIndex;
}

namespace kelm::package_tools {

struct PackageTargets {
    std::shared_ptr<packages::PackageIndex> index;
    // Its `deployed_flow` is not read here: the operation's context carries it.
    packages::LiveRegistries live;

    // The process-wide index with `live`.
    static PackageTargets of(packages::LiveRegistries live);
};

}  // namespace kelm::package_tools
