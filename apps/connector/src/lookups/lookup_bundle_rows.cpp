/*
 * Adapts the store's paging by key to the page reader a promotion bundle is built with: each call
 * fetches one page after the given key and moves its keys and values into release rows, leaving
 * the update time behind.
 */
#include "lookups/lookup_bundle_rows.hpp"

namespace kelm::lookups {

release::promotion::LookupPageReader bundle_row_reader(std::shared_ptr<LookupStore> store) {
    // The closure shares ownership of the store, so the store lives as long as the reader does.
    return
        [store = std::move(store)](std::string_view table, std::uint64_t limit,
                                   const std::optional<std::string>& after) -> Result<std::vector<release::LookupRow>> {
            auto page = store->entries_after(table, after, limit);
            if (!page) return fail(std::move(page.error()));
            std::vector<release::LookupRow> rows;
            rows.reserve(page->size());
            for (auto& entry : *page)
                rows.push_back(release::LookupRow{.key = std::move(entry.key), .values = std::move(entry.values)});
            return rows;
        };
}

}  // namespace kelm::lookups
