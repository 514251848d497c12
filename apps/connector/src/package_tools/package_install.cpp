#include "package_tools/package_install.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "apps/store/apps_file.hpp"
#include "core/record.hpp"
#include "events/event_catalogue.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "package_tools/package_content_check.hpp"
#include "packages/subflow_refs.hpp"
#include "release/event_type.hpp"

namespace kelm::package_tools {

using packages::PackageError;

namespace {

// What this apply added beyond what the installed version owned.
template <class List, class Value>
bool holds(const List& list, const Value& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

struct Additions {
    std::vector<std::string> events;
    std::vector<std::string> specs;
    std::vector<std::string> apps;
    // The installed version's own specs this one replaced: put back from
    // that version's payload when the upgrade fails.
    const packages::Payload* previous = nullptr;
    std::vector<std::string> replaced_specs;
    // The types of the installed version this one replaced, each as the
    // live catalogue held it (a user may have saved or deleted it since
    // the install): none for one that was absent.
    struct ReplacedEvent {
        std::string name;
        events::CatalogueEntryPtr earlier;
    };
    std::vector<ReplacedEvent> replaced_events;
    // Each as it was, and as the upgrade wrote it.
    struct ReplacedApp {
        apps::AppEntry earlier;
        apps::AppEntry written;
    };
    std::vector<ReplacedApp> replaced_apps;
};

// Whether nobody saved, published or unpublished the entry since.
bool as_written(const apps::AppEntry& now, const apps::AppEntry& written) {
    return now.rev == written.rev && now.published_rev == written.published_rev &&
           now.published.has_value() == written.published.has_value() && now.published_at == written.published_at;
}

// Puts the entries back whole, revisions included, so that the installed
// version still finds them as it left them; one someone changed since the
// upgrade wrote it is theirs and stays.
void restore_apps(apps::AppsFile& store, const std::vector<Additions::ReplacedApp>& replaced) {
    if (replaced.empty()) return;
    const auto held = store.lock_writer();
    apps::AppsDoc doc = *store.snapshot();
    bool changed = false;
    for (const auto& [earlier, written] : replaced) {
        const auto it = doc.apps.find(earlier.id);
        if (it == doc.apps.end() || !as_written(it->second, written)) continue;
        it->second = earlier;
        changed = true;
    }
    if (changed) (void)store.save(held, std::move(doc));
}

void undo_package_additions(const Additions& added, const PackageTargets& targets) {
    for (const auto& name : added.events) (void)targets.live.event_catalogue->remove(name);
    if (targets.live.openapi_registry)
        for (const auto& name : added.specs) targets.live.openapi_registry->remove(name);
    for (const auto& id : added.apps) (void)targets.live.app_store->remove(id);
    restore_apps(*targets.live.app_store, added.replaced_apps);
    for (const auto& [name, earlier] : added.replaced_events) {
        if (earlier && earlier->origin != events::EventTypeOrigin::default_)
            (void)targets.live.event_catalogue->register_type(earlier->event_type);
        else
            (void)targets.live.event_catalogue->remove(name);
    }
    if (added.previous == nullptr) return;
    if (targets.live.openapi_registry)
        for (const auto& spec : added.previous->contents.openapi) {
            std::string full = package_spec_name(added.previous->manifest.name, spec.id);
            if (holds(added.replaced_specs, full)) (void)targets.live.openapi_registry->register_spec(full, spec.spec);
        }
}

const packages::OwnedApp* owned_app(const packages::Owned& owned, std::string_view id) {
    const auto it =
        std::find_if(owned.apps.begin(), owned.apps.end(), [&](const packages::OwnedApp& app) { return app.id == id; });
    return it == owned.apps.end() ? nullptr : &*it;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

PackageError failed(const Additions& added, const PackageTargets& targets, std::string message) {
    undo_package_additions(added, targets);
    return PackageError::io(std::move(message));
}

}  // namespace

PackageResult<InstallOutcome> apply_package_contents(const Inspection& inspected,
                                                     const packages::InstalledPackage* installed,
                                                     const packages::PackageContext& context,
                                                     const PackageTargets& targets) {
    const packages::Payload& payload = inspected.payload;
    const std::string& name = payload.manifest.name;
    const packages::Owned before = installed ? installed->record.owned : packages::Owned{};
    Additions added;
    if (installed && installed->payload) added.previous = installed->payload.get();
    packages::Owned owned;
    InstallOutcome outcome;
    outcome.warnings = inspected.warnings;

    for (const auto& value : payload.contents.events) {
        auto type = core::read_json_value<release::EventType>(value);
        if (!type) return std::unexpected(failed(added, targets, "event type: " + type.error().with_path()));
        const std::string type_name = type->name;
        // A type the package does not own yet must still be absent: one a
        // user saved since the checks is theirs, and the install stops
        // rather than take it over (and undo it away).
        const bool ours = holds(before.events, type_name);
        const events::CatalogueEntryPtr earlier = ours ? targets.live.event_catalogue->get(type_name) : nullptr;
        if (auto stored = targets.live.event_catalogue->register_type(std::move(*type), !ours); !stored)
            return std::unexpected(
                failed(added, targets, fmt::format("event type '{}': {}", type_name, stored.error().message)));
        if (ours)
            added.replaced_events.push_back({type_name, earlier});
        else
            added.events.push_back(type_name);
        owned.events.push_back(type_name);
    }

    for (const auto& spec : payload.contents.openapi) {
        std::string full = package_spec_name(name, spec.id);
        if (targets.live.openapi_registry) {
            if (auto loaded = targets.live.openapi_registry->register_spec(full, spec.spec); !loaded)
                return std::unexpected(
                    failed(added, targets, fmt::format("OpenAPI spec '{}': {}", full, loaded.error().message)));
            (holds(before.openapi, full) ? added.replaced_specs : added.specs).push_back(full);
        }
        owned.openapi.push_back(std::move(full));
    }

    // Saved against the live catalogue, which now holds the package's types.
    apps::AppValidationEnv env;
    env.catalogue = targets.live.event_catalogue;
    for (const auto& value : payload.contents.apps) {
        const std::string id = value.is_object() && value.contains("id") && value["id"].is_string()
                                   ? value["id"].get<std::string>()
                                   : std::string();
        const auto current = apps::installed_app_lookup(*targets.live.app_store, id);
        const packages::OwnedApp* held = owned_app(before, id);
        const auto keep_edited = [&](std::uint64_t rev) {
            outcome.warnings.push_back(fmt::format("app '{}' was edited since it was installed: kept as it is", id));
            outcome.kept_apps.push_back(id);
            owned.apps.push_back({id, rev});
        };
        if (held && current && current->rev != held->rev) {
            keep_edited(current->rev);
            continue;
        }
        // The store checks the owned revision again under its writer lock: a
        // user's save that lands after the lookup is kept, not overwritten.
        // An app the package does not own yet must still be absent there
        // (revisions start at 1): one a user created since the checks is
        // theirs, and the install stops rather than take it over.
        // An owned app the user deleted must still be absent: one made
        // again since (by a user) is theirs.
        const std::uint64_t expected = held && current ? held->rev : 0;
        auto stored = targets.live.app_store->write_app(value, expected, context.installed_by, env);
        if (!stored && stored.error().kind == apps::AppStoreError::Kind::Stale) {
            if (!held)
                return std::unexpected(
                    failed(added, targets, fmt::format("app '{}': an app '{}' already exists", id, id)));
            keep_edited(stored.error().current_rev);
            continue;
        }
        if (!stored)
            return std::unexpected(failed(added, targets, fmt::format("app '{}': {}", id, stored.error().message())));
        // An owned app the user deleted is made afresh: undone as an
        // addition, so that a failed upgrade leaves the deletion standing.
        if (!held || !current)
            added.apps.push_back(id);
        else
            added.replaced_apps.push_back({*current, stored->entry});
        owned.apps.push_back({id, stored->entry.rev});
    }
    packages::Record record{.manifest = payload.manifest,
                            .trust = std::string(inspected.trust.word()),
                            .key_id = inspected.trust.key_id,
                            .sha256 = inspected.sha256,
                            .source = context.source,
                            .installed_at = now_ms(),
                            .installed_by = context.installed_by,
                            .owned = std::move(owned)};
    auto entry = std::make_shared<packages::InstalledPackage>();
    entry->record = record;
    entry->payload = std::make_shared<const packages::Payload>(payload);
    packages::PackageMap next = *targets.index->snapshot();
    next[name] = std::move(entry);
    if (auto saved =
            packages::save_package_index(*targets.index, next, packages::StoredBundle{name, inspected.envelope});
        !saved)
        return std::unexpected(failed(added, targets, saved.error().message));

    // What the new version no longer holds goes once it is recorded as
    // installed: a failed upgrade leaves the installed version whole.
    for (const auto& dropped : before.events)
        if (!holds(next[name]->record.owned.events, dropped)) (void)targets.live.event_catalogue->remove(dropped);
    if (targets.live.openapi_registry)
        for (const auto& dropped : before.openapi)
            if (!holds(next[name]->record.owned.openapi, dropped)) targets.live.openapi_registry->remove(dropped);
    for (const auto& held : before.apps) {
        if (owned_app(next[name]->record.owned, held.id)) continue;
        const auto current = apps::installed_app_lookup(*targets.live.app_store, held.id);
        if (!current) continue;
        bool edited = current->rev != held.rev;
        if (!edited) {
            // Compared again under the store's writer lock: an edit saved
            // since the lookup keeps the app.
            const auto removed = targets.live.app_store->remove(held.id, held.rev);
            edited = !removed && removed.error().kind == apps::AppStoreError::Kind::Stale;
        }
        if (edited) {
            outcome.warnings.push_back(
                fmt::format("app '{}' is no longer part of the package but was edited: kept", held.id));
            outcome.kept_apps.push_back(held.id);
        }
    }

    if (installed && context.deployed_flow) {
        packages::RefTargets calls;
        for (const auto& subflow : payload.contents.subflows)
            calls.subflows.insert(package_subflow_ref(name, subflow.id));
        outcome.redeploy =
            !calls.subflows.empty() && !packages::collect_flow_refs(*context.deployed_flow, calls).empty();
    }
    targets.index->replace_entries(std::move(next));
    outcome.record = std::move(record);
    if (installed) outcome.previous = installed->record.manifest.version;
    return outcome;
}

PackageResult<InstallOutcome> install_package_task(const packages::Envelope& envelope,
                                                   const packages::PackageContext& context,
                                                   const PackageTargets& targets,
                                                   const packages::PublisherKey& builtin) {
    std::lock_guard operation(targets.index->changes());
    auto inspected = inspect_bundle(envelope, context.settings, context.running, builtin);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    if (const auto installed = targets.index->get(inspected->payload.manifest.name))
        return std::unexpected(PackageError::already_installed(installed->record.manifest.version));
    if (auto refused = check_package_bundle(inspected->payload, nullptr, nullptr, targets))
        return std::unexpected(std::move(*refused));
    return apply_package_contents(*inspected, nullptr, context, targets);
}

PackageResult<InstallOutcome> upgrade_package_task(const packages::Envelope& envelope,
                                                   const packages::PackageContext& context,
                                                   const PackageTargets& targets,
                                                   const packages::PublisherKey& builtin) {
    std::lock_guard operation(targets.index->changes());
    auto inspected = inspect_bundle(envelope, context.settings, context.running, builtin);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    const auto& manifest = inspected->payload.manifest;
    const auto installed = targets.index->get(manifest.name);
    if (!installed) return std::unexpected(PackageError::not_installed(manifest.name));
    const auto old_version = packages::parse_semver(installed->record.manifest.version);
    const auto new_version = packages::parse_semver(manifest.version);
    if (old_version && new_version && packages::Semver::cmp(*new_version, *old_version) <= 0)
        return std::unexpected(PackageError::not_newer(manifest.version, installed->record.manifest.version));
    if (auto refused = check_same_signer(installed->record, inspected->trust))
        return std::unexpected(std::move(*refused));
    if (auto refused = check_package_bundle(inspected->payload, installed.get(), context.deployed_flow.get(), targets))
        return std::unexpected(std::move(*refused));
    return apply_package_contents(*inspected, installed.get(), context, targets);
}

}  // namespace kelm::package_tools
