/*
 * Deploys a layout straight into a data directory without a running service. The directory's
 * stores are opened and put into the process-wide slots, and an engine is built over them and
 * loads the live flow. The scratch stores then take the slots for the check, and the directory's
 * stores return for the definitions and the deploy. This order keeps a refused layout from
 * changing the directory's definitions, because the check applies them to whatever the slots hold.
 */
#include "startup/import_offline.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "apps/store/apps_definitions.hpp"
#include "apps/store/apps_file.hpp"
#include "core/text.hpp"
#include "engine/deploy/flow_deploy.hpp"
#include "engine/deploy/flow_load.hpp"
#include "events/catalogue_definitions.hpp"
#include "events/event_catalogue.hpp"
#include "lookups/lookup_definitions.hpp"
#include "lookups/lookup_store.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "release/versions/definition_stores.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using pipeline::deploy::DeployError;

// Shared ownership, because the slots, the definition adapters and the engine refer to the same
// stores as this struct.
struct DataDirStores {
    std::shared_ptr<apps::AppsFile> apps;
    std::shared_ptr<release::versions::VersionStore> versions;
    std::shared_ptr<events::EventCatalogue> catalogue;
    std::shared_ptr<lookups::LookupStore> lookups;
};

// The first store that fails to open ends the import, with the file's name in front of the
// database errors. A directory that already exists is not an error, while a missing one is created
// with its parents.
Result<DataDirStores> open_data_dir_stores(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(fmt::format("{}: {}", data_dir.string(), ec.message()));
    DataDirStores stores;
    auto apps = apps::AppsFile::load(data_dir);
    if (!apps) return fail(std::move(apps.error()));
    stores.apps = std::move(*apps);
    auto versions = release::versions::VersionStore::open(data_dir / "versions.db");
    if (!versions) return fail("versions.db: " + versions.error().chain());
    stores.versions = std::move(*versions);
    // Loading the catalogue reports no error here, unlike the other three stores, so there is
    // nothing to test.
    stores.catalogue = events::EventCatalogue::load(data_dir / "events");
    auto lookups = lookups::LookupStore::open((data_dir / "lookups.db").string());
    if (!lookups) return fail("lookups.db: " + lookups.error().chain());
    stores.lookups = std::move(*lookups);
    return stores;
}

// A deploy records the definitions of the process-wide stores and its nodes
// are built over them, so the data directory's stores sit in those slots
// while the deploy and the start-up load run; the scratch stores the check
// fills are there the rest of the time, and again once this ends.
class ProcessStores {
public:
    // Only remembers what the slots hold now; nothing is swapped until use_data_dir() is called.
    // It must therefore be built while the scratch stores are still in place, or use_scratch()
    // would put back the wrong ones.
    explicit ProcessStores(const DataDirStores& data)
        : data_(data),
          scratch_catalogue_(events::event_catalogue()),
          scratch_lookups_(lookups::lookup_store()),
          scratch_apps_(apps::AppsFile::shared()),
          scratch_apps_definitions_(release::versions::apps_definitions()),
          data_apps_definitions_(
              std::make_shared<apps::AppsFileDefinitions>([apps = data.apps] { return apps; })) {}
    // Also covers the early returns of import_offline(), so a failed deploy does not leave the
    // directory's stores in the slots.
    ~ProcessStores() { use_scratch(); }
    ProcessStores(const ProcessStores&) = delete;
    ProcessStores& operator=(const ProcessStores&) = delete;

    // The four slots are switched together. A partial switch would let a deploy record definitions
    // from one set of stores and apps from the other.
    void use_data_dir() {
        events::event_catalogue_slot().replace(data_.catalogue);
        lookups::lookup_store_slot().replace(data_.lookups);
        apps::AppsFile::shared_slot().replace(data_.apps);
        release::versions::set_apps_definitions(data_apps_definitions_);
    }
    void use_scratch() {
        events::event_catalogue_slot().replace(scratch_catalogue_);
        lookups::lookup_store_slot().replace(scratch_lookups_);
        apps::AppsFile::shared_slot().replace(scratch_apps_);
        release::versions::set_apps_definitions(scratch_apps_definitions_);
    }

private:
    // A reference, so the stores must outlive this object. In import_offline() they are declared
    // first and so destroyed last.
    const DataDirStores& data_;
    std::shared_ptr<events::EventCatalogue> scratch_catalogue_;
    std::shared_ptr<lookups::LookupStore> scratch_lookups_;
    std::shared_ptr<apps::AppsFile> scratch_apps_;
    std::shared_ptr<release::versions::AppsDocumentStore> scratch_apps_definitions_;
    std::shared_ptr<release::versions::AppsDocumentStore> data_apps_definitions_;
};

// Returns the text of the import's error. Only an invalid flow also prints to `err`, since its
// findings are a list, one line each; the last two kinds carry their own message.
std::string deploy_failure(const DeployError& e, std::ostream& err) {
    switch (e.kind) {
        case DeployError::Kind::invalid:
            print_check_report(e.issues, e.warnings, false, err);
            return "the layout does not compile; nothing was imported";
        case DeployError::Kind::protected_env:
            return fmt::format("environment '{}' is protected", e.environment);
        case DeployError::Kind::conflict:
            return fmt::format("the flow changed underneath (now version {})", e.live_version);
        case DeployError::Kind::definitions:
        case DeployError::Kind::failed:
            break;
    }
    return e.message;
}

}  // namespace

// The first name that is set and not blank wins: a blank USER with USERNAME=ann gives "cli:ann".
std::string default_actor(const EnvLookup& env) {
    for (const char* name : {"USER", "USERNAME"})
        if (auto value = env(name); value && !core::is_blank(*value)) return "cli:" + *value;
    return "cli:unknown";
}

Result<void> import_offline(const ImportInputs& inputs, const std::optional<std::string>& actor, std::ostream& out,
                            std::ostream& err, const EnvLookup& env) {
    const fs::path& data_dir = inputs.resolved.data_dir;
    auto data = open_data_dir_stores(data_dir);
    if (!data) return fail(std::move(data.error()));
    ProcessStores slots(*data);
    // Done before the engine is created, so that the engine and the load of the live flow find the
    // directory's stores.
    slots.use_data_dir();

    // Unlike the engine of check_in_memory(), this one gets the version store and the git step,
    // because the same engine later carries out the deploy.
    auto engine = OfflineEngine::create({.release = inputs.resolved.release,
                                         .transform = inputs.resolved.transform,
                                         .vars = inputs.check_vars,
                                         .vars_dir = data_dir,
                                         .versions = data->versions,
                                         .commit_to_git = true});
    if (!engine) return fail(std::move(engine.error()));
    auto& offline = **engine;
    // The live flow and its history as the service would find them at
    // start-up; a configuration's `transform` section plays no part.
    const pipeline::TransformConfig no_transform;
    offline.run(pipeline::deploy::load_or_seed_flow(offline.executor(), offline.services(), no_transform, data_dir));

    // These adapters hold the directory's stores directly, not through the slots, so the swaps
    // below do not change what they read and write.
    events::CatalogueDefinitions catalogue(data->catalogue);
    lookups::LookupDefinitions tables(data->lookups);
    apps::AppsFileDefinitions apps([store = data->apps] { return store; });
    // The definitions the directory has before the import. They become the base of the check in
    // the scratch stores. Apps are not collected, which matches the `false` passed to
    // check_layout() for them.
    const auto current = release::versions::collect_definitions({.events = &catalogue, .lookups = &tables});

    // From here until use_data_dir() the check can write definitions freely. If it refuses the
    // layout, the return below leaves the directory's own definitions untouched.
    slots.use_scratch();
    if (auto checked = check_layout(inputs, offline, current, false, err); !checked) return checked;
    // Must come before the deploy, which records the definitions it finds in the process-wide
    // stores; with the scratch ones still there it would record those.
    slots.use_data_dir();

    // Kept even when the deploy below fails.
    if (auto applied = release::versions::apply_definitions(
            inputs.layout.defs, {.events = &catalogue, .lookups = &tables, .apps = &apps});
        !applied)
        return fail("definitions: " + applied.error().chain());

    // An actor given by the caller is recorded as it stands, without the "cli:" that
    // default_actor() puts in front.
    auto request = pipeline::deploy::DeployRequest::import_(inputs.layout.document,
                                                            actor ? *actor : default_actor(env), inputs.message);
    auto deployed =
        offline.run(pipeline::deploy::deploy_flow(offline.executor(), offline.services(), std::move(request)));
    if (!deployed) return fail(deploy_failure(deployed.error(), err));
    for (const auto& w : deployed->warnings) {
        // Left out for the same reason as in print_check_report(): this machine need not have the
        // connections the layout names.
        if (w.message.find("is not configured on this connector") != std::string::npos) continue;
        err << "warning: " << (w.node_id ? fmt::format("node '{}': ", *w.node_id) : std::string()) << w.message
            << "\n";
    }
    const auto release = offline.executor().flow_state().release_manager();
    out << fmt::format(
        "imported ({}) into {}: version {}. A running connector does not watch flow.json: restart it to pick this "
        "up.\n",
        layout_summary(inputs.layout), release->settings().data_dir.string(), deployed->version);
    return {};
}

}  // namespace kelm::startup
