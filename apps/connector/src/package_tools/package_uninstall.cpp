/*
 * Removes an installed package in a fixed order: refuse if the deployed flow still uses it, save
 * the index without it, delete its file, take its events, specs and unedited apps out of the live
 * registries, then publish the new index in memory. Until the save succeeds nothing has changed,
 * so an early return leaves the package fully installed.
 */
#include <mutex>
#include <system_error>

#include "apps/store/apps_file.hpp"
#include "events/event_catalogue.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "package_tools/package_content_check.hpp"
#include "package_tools/package_install.hpp"
#include "packages/installed_packages.hpp"
#include "packages/subflow_refs.hpp"

namespace kelm::package_tools {

using packages::PackageError;

PackageResult<UninstallOutcome> uninstall_package_task(std::string_view name, const packages::PackageContext& context,
                                                       const PackageTargets& targets) {
    // Held to the end, so both snapshots and the final replace see no change by another operation
    // that takes this lock.
    std::lock_guard operation(targets.index->changes());
    const auto installed = targets.index->get(name);
    if (!installed) return std::unexpected(PackageError::not_installed(std::string(name)));
    // Refers into `installed`, which must therefore live as long as `owned` is used.
    const packages::Owned& owned = installed->record.owned;
    if (context.deployed_flow) {
        packages::RefTargets used;
        if (installed->payload)
            for (const auto& subflow : installed->payload->contents.subflows)
                used.subflows.insert(package_subflow_ref(name, subflow.id));
        used.openapi.insert(owned.openapi.begin(), owned.openapi.end());
        used.events.insert(owned.events.begin(), owned.events.end());
        packages::PackageMap others = *targets.index->snapshot();
        // The flow is examined against the other packages only, so calls to this one remain as
        // references that can be matched with `used`.
        others.erase(std::string(name));
        if (auto uses = packages::collect_flow_refs(packages::flow_as_used(*context.deployed_flow, others), used);
            !uses.empty())
            return std::unexpected(PackageError::in_use(std::move(uses)));
    }
    packages::PackageMap next = *targets.index->snapshot();
    next.erase(std::string(name));
    if (auto saved = packages::save_package_index(*targets.index, next); !saved)
        return std::unexpected(PackageError::io(saved.error().message));

    // The file is named from the index key only when the key is a package
    // name: a hand-edited index must not steer a deletion elsewhere.
    if (targets.index->data_dir() && packages::is_valid_package_name(name)) {
        // A file that cannot be deleted does not fail the uninstall: the saved index no longer
        // lists the package.
        std::error_code ignored;
        std::filesystem::remove(*targets.index->data_dir() / "packages" / (std::string(name) + ".json"), ignored);
    }
    for (const auto& event : owned.events) (void)targets.live.event_catalogue->remove(event);
    if (targets.live.openapi_registry)
        for (const auto& spec : owned.openapi) targets.live.openapi_registry->remove(spec);
    UninstallOutcome outcome{.name = std::string(name), .version = installed->record.manifest.version, .kept_apps = {}};
    for (const auto& app : owned.apps) {
        const auto current = apps::installed_app_lookup(*targets.live.app_store, app.id);
        if (!current) continue;
        // An app installed at rev 3 and now at rev 5 was edited since, so it stays and is reported
        // in kept_apps. One already gone is skipped without a report.
        bool edited = current->rev != app.rev;
        if (!edited) {
            // Compared again under the store's writer lock: an edit saved
            // since the lookup keeps the app.
            const auto removed = targets.live.app_store->remove(app.id, app.rev);
            edited = !removed && removed.error().kind == apps::AppStoreError::Kind::Stale;
        }
        if (edited) outcome.kept_apps.push_back(app.id);
    }
    targets.index->replace_entries(std::move(next));
    return outcome;
}

}  // namespace kelm::package_tools
