// Install, upgrade and uninstall of a package: every check first, then the
// contents applied with the additions undone when a later step fails, the
// index saved, and only then the new map published. Each runs under the
// index's package operation lock for its whole length.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "package_tools/package_inspect.hpp"
#include "package_tools/package_targets.hpp"
#include "packages/package_context.hpp"
#include "packages/package_file.hpp"
#include "packages/package_index.hpp"

namespace kelm::package_tools {

struct InstallOutcome {
    packages::Record record;
    // The version an upgrade replaced.
    std::optional<std::string> previous;
    // The inspection's, then the apply's.
    std::vector<std::string> warnings;
    // Apps users edited since, left as they are.
    std::vector<std::string> kept_apps;
    // The deployed flow calls a sub-flow of the upgraded package: it runs
    // the new one only after its next deploy.
    bool redeploy = false;
};

struct UninstallOutcome {
    std::string name;
    std::string version;
    std::vector<std::string> kept_apps;
};

PackageResult<InstallOutcome> install_package_task(
    const packages::Envelope& envelope, const packages::PackageContext& context, const PackageTargets& targets,
    const packages::PublisherKey& builtin = packages::builtin_publisher_key());
PackageResult<InstallOutcome> upgrade_package_task(
    const packages::Envelope& envelope, const packages::PackageContext& context, const PackageTargets& targets,
    const packages::PublisherKey& builtin = packages::builtin_publisher_key());
// Called with the operation lock held and every check passed; fails only
// with `io`, after undoing what it added anew.
PackageResult<InstallOutcome> apply_package_contents(const Inspection& inspected,
                                                     const packages::InstalledPackage* installed,
                                                     const packages::PackageContext& context,
                                                     const PackageTargets& targets);

PackageResult<UninstallOutcome> uninstall_package_task(std::string_view name, const packages::PackageContext& context,
                                                       const PackageTargets& targets);

}  // namespace kelm::package_tools
