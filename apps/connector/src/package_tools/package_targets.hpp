// What a package operation reads and changes: the installed-package index,
// the event catalogue, the app store and, when the engine runs, the OpenAPI
// registry. Handles only; each store takes its own locks per call.
#pragma once

#include <memory>

namespace kelm::packages {
class PackageIndex;
}
namespace kelm::events {
class EventCatalogue;
}
namespace kelm::apps {
class AppsFile;
}
namespace kelm::pipeline::openapi {
class OpenApiRegistry;
}

namespace kelm::package_tools {

struct PackageTargets {
    std::shared_ptr<packages::PackageIndex> index;
    std::shared_ptr<events::EventCatalogue> catalogue;
    std::shared_ptr<apps::AppsFile> apps;
    // None while no flow engine runs: specs are then recorded, not loaded.
    std::shared_ptr<pipeline::openapi::OpenApiRegistry> openapi;

    // The process-wide index, catalogue and app store with `openapi`.
    static PackageTargets live(std::shared_ptr<pipeline::openapi::OpenApiRegistry> openapi);
};

}  // namespace kelm::package_tools
