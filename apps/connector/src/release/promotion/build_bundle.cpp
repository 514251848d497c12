/*
 * Gathers one recorded version, the sender's identity and, on request, the rows of the version's
 * lookup tables into an unsigned Bundle. The name is checked first, so an instance without one
 * fails before any page is read. Rows are fetched table by table through read_page, and the first
 * error discards what was gathered so far.
 */
#include "release/promotion/build_bundle.hpp"

#include "core/text.hpp"

namespace kelm::release::promotion {

Result<Bundle> build_promotion_bundle(const PromotionIdentity& identity, const versions::StoredVersion& version,
                                      bool include_lookup_data, const LookupPageReader& read_page, core::Instant now) {
    if (!identity.name || core::trim_unicode(*identity.name).empty())
        return fail("this instance has no name: set promotion.name (or connector.name)");
    Bundle bundle;
    if (include_lookup_data) {
        std::vector<LookupTableData> tables;
        tables.reserve(version.defs.lookups.size());
        for (const LookupSchema& schema : version.defs.lookups) {
            LookupTableData data{.table = schema.name, .rows = {}};
            while (true) {
                // The last key held serves as the cursor for the next page. Pages must therefore
                // come in key order and start after that key, or rows would be repeated and the
                // loop might not end.
                const std::optional<std::string> after =
                    data.rows.empty() ? std::nullopt : std::optional<std::string>(data.rows.back().key);
                auto page = read_page(schema.name, kLookupPageRows, after);
                if (!page) return fail(std::move(page.error()));
                // Only an empty page ends a table, not a short one: 2001 rows come as 1000, 1000
                // and 1, followed by a fourth read that finds nothing.
                if (page->empty()) break;
                for (LookupRow& row : *page) data.rows.push_back(std::move(row));
            }
            tables.push_back(std::move(data));
        }
        // Set even when the version has no schemas, which keeps "no tables" distinct from "not
        // included".
        bundle.lookup_data = std::move(tables);
    }
    bundle.source = BundleSource{.name = *identity.name,
                                 .environment = identity.environment.value_or(""),
                                 .version = version.meta.number,
                                 .hash = version.meta.hash,
                                 .created_at = core::format_rfc3339_seconds(now),
                                 .message = version.meta.message,
                                 .actor = version.meta.actor};
    bundle.flow = version.flow;
    bundle.catalogue = version.defs.catalogue;
    bundle.lookups = version.defs.lookups;
    bundle.apps = version.defs.apps;
    return bundle;
}

}  // namespace kelm::release::promotion
