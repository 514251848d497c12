#include "package_tools/package_targets.hpp"

#include "apps/store/apps_file.hpp"
#include "events/event_catalogue.hpp"
#include "packages/package_index.hpp"

namespace kelm::package_tools {

PackageTargets PackageTargets::live(std::shared_ptr<pipeline::openapi::OpenApiRegistry> openapi) {
    return PackageTargets{.index = packages::package_index(),
                          .catalogue = events::event_catalogue(),
                          .apps = apps::AppsFile::shared(),
                          .openapi = std::move(openapi)};
}

}  // namespace kelm::package_tools
