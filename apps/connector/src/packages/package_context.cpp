/*
 * Gathers the inputs of one package operation, copying the process-wide settings so that later
 * changes to them do not reach an operation under way.
 */
#include "packages/package_context.hpp"

#include "packages/packages_settings.hpp"

namespace kelm::packages {

PackageContext PackageContext::make(std::string installed_by, std::string source,
                                    std::shared_ptr<const pipeline::model::FlowDoc> deployed_flow) {
    // Designated initialisers must follow the order in which the struct declares its fields.
    return PackageContext{.installed_by = std::move(installed_by),
                          .source = std::move(source),
                          .settings = packages_settings(),
                          .running = program_version(),
                          .deployed_flow = std::move(deployed_flow)};
}

}  // namespace kelm::packages
