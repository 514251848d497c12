/*
 * Collects the definitions kept in a data directory into one value. Events and lookup tables are
 * gathered together through their adapters, while the apps document is loaded separately and added
 * last. A lookup or apps store that cannot be read fails the whole call, so no partial set is
 * returned.
 */
#include "startup/catalogue_stores.hpp"

#include <system_error>

#include "apps/store/apps_file.hpp"
#include "events/catalogue_definitions.hpp"
#include "events/event_catalogue.hpp"
#include "lookups/lookup_definitions.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::startup {

Result<release::versions::Defs> open_catalogue_stores(const std::filesystem::path& data_dir) {
    events::CatalogueDefinitions catalogue(events::EventCatalogue::load(data_dir / "events"));
    const auto lookups_path = data_dir / "lookups.db";
    std::error_code ec;
    std::shared_ptr<lookups::LookupStore> store;
    // A missing file stays missing: export only reads.
    if (!std::filesystem::exists(lookups_path, ec) || std::filesystem::is_directory(lookups_path, ec)) {
        // An empty in-memory store takes the place of the absent file, so the collection below
        // needs no special case and finds no tables.
        store = lookups::LookupStore::open_memory();
    } else {
        auto opened = lookups::LookupStore::open(lookups_path.string());
        if (!opened) return fail(opened.error().chain());
        store = std::move(*opened);
    }
    lookups::LookupDefinitions tables(store);
    auto defs = release::versions::collect_definitions({.events = &catalogue, .lookups = &tables});
    auto apps = apps::AppsFile::load(data_dir);
    if (!apps) return fail(apps.error());
    defs.apps = release::versions::apps_in_snapshot((*apps)->to_value());
    return defs;
}

}  // namespace kelm::startup
