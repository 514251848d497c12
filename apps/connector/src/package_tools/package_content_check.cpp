/*
 * Decides whether a package's contents can be added, by running one check per kind of content and
 * answering with a single PackageError or nothing. The checks append to a shared Gathered, so one
 * answer can list many problems; an unreadable event type ends the run early instead. Event types
 * must be checked before apps, because that step fills the scratch catalogue the apps are
 * validated against. What the package already owns is exempt from conflicts, which lets an upgrade
 * bring its own names again. Last, an upgrade is tested against the deployed flow for uses of what
 * it would drop.
 */
#include "package_tools/package_content_check.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/access_rules.hpp"
#include "apps/store/apps_file.hpp"
#include "apps/validate.hpp"
#include "core/record.hpp"
#include "events/event_catalogue.hpp"
#include "examples/example_catalogue.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "packages/subflow_refs.hpp"
#include "release/event_type.hpp"

namespace kelm::package_tools {

using packages::PackageError;

// Both sides of the dropped-sub-flow comparison are built here, so the format has to stay
// identical to the references found in flows: package "billing" and sub-flow "retry" give
// "pkg:billing/retry".
std::string package_subflow_ref(std::string_view package, std::string_view subflow) {
    return fmt::format("pkg:{}/{}", package, subflow);
}

// The package prefix keeps equal spec ids of two packages apart: spec "v1" of "billing" becomes
// "billing.v1", the form compared with the registry and with the installed record.
std::string package_spec_name(std::string_view package, std::string_view spec) {
    return fmt::format("{}.{}", package, spec);
}

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Answers an empty string when the value is not an object, or when its id is missing or not a
// string, so callers never see a JSON type error.
std::string json_id(const nlohmann::json& value) {
    if (value.is_object()) {
        const auto it = value.find("id");
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Two lists rather than one, because the caller reports errors first and conflicts only when there
// are no errors.
struct Gathered {
    std::vector<std::string> errors;
    std::vector<std::string> conflicts;
};

// Answers an event type that does not read at once.
std::optional<PackageError> check_event_types(const packages::Payload& payload, const NameSet& owned,
                                              const events::EventCatalogue& live, events::EventCatalogue& scratch,
                                              Gathered& found) {
    // The loop goes on after a conflict or a refused registration, so those are reported together;
    // only a value that cannot be read stops it.
    for (const auto& value : payload.contents.events) {
        auto type = core::read_json_value<release::EventType>(value);
        if (!type) return PackageError::invalid({"event type: " + type.error().with_path()});
        // Copied before the type is moved into the scratch catalogue below, since the message of a
        // failed registration still needs the name.
        const std::string name = type->name;
        // On install `owned` is empty, so any live name conflicts. On an upgrade a live
        // "order.paid" listed in the installed record passes.
        if (live.get(name) && !owned.contains(name))
            found.conflicts.push_back(fmt::format("event type '{}' already exists in the catalogue", name));
        // Registration happens even after a conflict, so that apps using this type do not also
        // fail validation for want of it.
        if (auto stored = scratch.register_type(std::move(*type)); !stored)
            found.errors.push_back(fmt::format("event type '{}': {}", name, stored.error().message));
    }
    return std::nullopt;
}

void check_examples(const packages::Payload& payload, const packages::PackageMap& installed, Gathered& found) {
    const std::string& self = payload.manifest.name;
    for (const auto& value : payload.contents.examples) {
        const std::string id = json_id(value);
        if (examples::builtin_example(id))
            found.conflicts.push_back(fmt::format("example '{}' is already one of the built-in examples", id));
        for (const auto& [name, package] : installed) {
            // Inactive packages do not hold their example ids, and the package's own entry is
            // skipped so that an upgrade does not clash with the version it replaces. An entry
            // without a payload has nothing to compare.
            if (package->inactive || name == self || !package->payload) continue;
            for (const auto& other : package->payload->contents.examples) {
                // The tests before the lookup matter: operator[] on a const JSON object must not
                // be given a missing key.
                if (other.is_object() && other.contains("id") && other["id"].is_string() && other["id"] == id)
                    found.conflicts.push_back(fmt::format("example '{}' is already provided by {}", id, name));
            }
        }
    }
}

void check_apps(const packages::Payload& payload, const std::vector<packages::OwnedApp>& owned,
                const apps::AppsFile& store, std::shared_ptr<const events::EventCatalogue> scratch, Gathered& found) {
    // One snapshot serves the whole loop, so all apps of the package are judged against the same
    // state of the store.
    const auto doc = store.snapshot();
    apps::AppValidationEnv env;
    env.catalogue = std::move(scratch);
    std::vector<std::pair<std::string, std::string>> taken_by_package;  // id, slug
    for (const auto& value : payload.contents.apps) {
        const std::string id = apps::app_id_of(value);
        const std::string slug = apps::app_slug_of(value);
        const bool is_owned =
            std::any_of(owned.begin(), owned.end(), [&](const packages::OwnedApp& app) { return app.id == id; });
        // An id already in the store is accepted only if the installed record lists it, which
        // means the upgrade is replacing its own app.
        if (doc->apps.contains(id) && !is_owned)
            found.conflicts.push_back(fmt::format("an app '{}' already exists", id));
        // The store's own rule, over its apps and the package's earlier ones:
        // another app's slug or id equal to this slug is taken.
        const auto takes = [&](std::string_view other_id, std::string_view other_slug) {
            // An app never clashes with its own id, so an owned app may keep its slug. For a new
            // app "a" with slug "shop", a stored app "b" with slug "shop" clashes, and so does one
            // whose id is "shop".
            return other_id != id && (other_slug == slug || other_id == slug);
        };
        bool taken = std::any_of(taken_by_package.begin(), taken_by_package.end(),
                                 [&](const auto& app) { return takes(app.first, app.second); });
        for (const auto& [other_id, entry] : doc->apps) taken = taken || takes(entry.id, entry.slug);
        if (taken) found.conflicts.push_back(fmt::format("the slug '{}' of app '{}' is used by another app", slug, id));
        // Added after the comparison, so each app is held against those before it; a clash between
        // two apps of the package is reported once, on the later one.
        taken_by_package.emplace_back(id, slug);
        const auto report = apps::validate_app(value, env);
        if (!report.ok()) {
            std::vector<std::string> parts;
            parts.reserve(report.errors.size());
            // One app gives one error entry, with its findings joined by "; ".
            for (const auto& finding : report.errors)
                parts.push_back(fmt::format("{}: {}", finding.path, finding.message));
            found.errors.push_back(fmt::format("app '{}': {}", id, fmt::join(parts, "; ")));
        }
    }
}

void check_specs(const packages::Payload& payload, const NameSet& owned,
                 const pipeline::openapi::OpenApiRegistry& registry, Gathered& found) {
    for (const auto& spec : payload.contents.openapi) {
        const std::string name = package_spec_name(payload.manifest.name, spec.id);
        if (registry.contains(name) && !owned.contains(name))
            found.conflicts.push_back(fmt::format("an OpenAPI spec named '{}' is already loaded", name));
    }
}

// Finds what the installed version has and the new one lacks, then looks for uses of it in the
// given flow. With installed sub-flows "a" and "b" of package "p" and only "a" in the new payload,
// "pkg:p/b" is searched for.
std::vector<packages::FlowRef> dropped_in_use(const packages::Payload& payload,
                                              const packages::InstalledPackage& installed,
                                              const pipeline::model::FlowDoc& deployed) {
    const std::string& name = payload.manifest.name;
    NameSet kept_subflows;
    NameSet kept_specs;
    NameSet kept_events;
    for (const auto& subflow : payload.contents.subflows) kept_subflows.insert(package_subflow_ref(name, subflow.id));
    for (const auto& spec : payload.contents.openapi) kept_specs.insert(package_spec_name(name, spec.id));
    for (const auto& value : payload.contents.events) {
        if (value.is_object() && value.contains("name") && value["name"].is_string())
            kept_events.insert(value["name"].get<std::string>());
    }
    packages::RefTargets dropped;
    // Sub-flows are compared through the installed payload, while specs and events come from the
    // record; without a payload no sub-flow counts as dropped.
    if (installed.payload) {
        for (const auto& subflow : installed.payload->contents.subflows) {
            auto ref = package_subflow_ref(name, subflow.id);
            if (!kept_subflows.contains(ref)) dropped.subflows.insert(std::move(ref));
        }
    }
    for (const auto& spec : installed.record.owned.openapi)
        if (!kept_specs.contains(spec)) dropped.openapi.insert(spec);
    for (const auto& event : installed.record.owned.events)
        if (!kept_events.contains(event)) dropped.events.insert(event);
    // Nothing dropped means nothing can be in use, so the flow is not searched.
    if (dropped.subflows.empty() && dropped.openapi.empty() && dropped.events.empty()) return {};
    return packages::collect_flow_refs(deployed, dropped);
}

}  // namespace

std::optional<PackageError> check_package_bundle(const packages::Payload& payload,
                                                 const packages::InstalledPackage* installed,
                                                 const pipeline::model::FlowDoc* deployed,
                                                 const PackageTargets& targets) {
    NameSet owned_events;
    NameSet owned_specs;
    std::vector<packages::OwnedApp> owned_apps;
    // Without an installed entry these stay empty, and the ownership exemptions below never apply.
    if (installed) {
        owned_events.insert(installed->record.owned.events.begin(), installed->record.owned.events.end());
        owned_specs.insert(installed->record.owned.openapi.begin(), installed->record.owned.openapi.end());
        owned_apps = installed->record.owned.apps;
    }
    // The package's own types are seen by its apps; the live catalogue is
    // never written.
    auto scratch = events::EventCatalogue::in_memory();
    Gathered found;
    if (auto unreadable = check_event_types(payload, owned_events, *targets.live.event_catalogue, *scratch, found))
        return unreadable;
    check_examples(payload, *targets.index->snapshot(), found);
    check_apps(payload, owned_apps, *targets.live.app_store, scratch, found);
    // The registry is optional; without one there are no loaded names to clash with. The other
    // targets used here are dereferenced untested and must be set.
    if (targets.live.openapi_registry) check_specs(payload, owned_specs, *targets.live.openapi_registry, found);
    if (!found.errors.empty()) return PackageError::invalid(std::move(found.errors));
    if (!found.conflicts.empty()) return PackageError::conflict(std::move(found.conflicts));
    if (installed && deployed) {
        // The deployed flow as it will run: this package's sub-flows as the
        // new version has them, so that what they still use counts.
        packages::PackageMap others = *targets.index->snapshot();
        auto next = std::make_shared<packages::InstalledPackage>();
        next->record.manifest = payload.manifest;
        next->payload = std::make_shared<const packages::Payload>(payload);
        others.insert_or_assign(payload.manifest.name, std::move(next));
        // The installed entry is still passed as the old side of the comparison, while the flow is
        // resolved with the new version in place. A dropped sub-flow's own references therefore do
        // not count unless something remaining makes them.
        if (auto uses = dropped_in_use(payload, *installed, packages::flow_as_used(*deployed, others)); !uses.empty())
            return PackageError::in_use(std::move(uses));
    }
    return std::nullopt;
}

}  // namespace kelm::package_tools
