// What one package operation works with: who acts, where the file came
// from, a copy of the settings, the running version, and the live
// registries it checks against and changes, taken once per request.
#pragma once

#include <memory>
#include <string>

#include "packages/semver.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::events {
class EventCatalogue;
}
namespace kelm::apps {
class AppsFile;
}
namespace kelm::pipeline::openapi {
class OpenApiRegistry;
}
namespace kelm::pipeline::model {
struct FlowDoc;
}

namespace kelm::packages {

// Shared handles only: no lock is held while a request keeps them.
struct LiveRegistries {
    std::shared_ptr<events::EventCatalogue> event_catalogue;
    std::shared_ptr<apps::AppsFile> app_store;
    // None while no flow engine runs.
    std::shared_ptr<pipeline::openapi::OpenApiRegistry> openapi_registry;
    std::shared_ptr<const pipeline::model::FlowDoc> deployed_flow;
};

struct PackageContext {
    std::string installed_by;
    // "catalogue" or "upload".
    std::string source;
    release::PackagesConfig settings;
    Semver running;
    // Kept alive until the operation ends; none when nothing is deployed.
    std::shared_ptr<const pipeline::model::FlowDoc> deployed_flow;

    static PackageContext make(std::string installed_by, std::string source,
                               std::shared_ptr<const pipeline::model::FlowDoc> deployed_flow);
};

}  // namespace kelm::packages
