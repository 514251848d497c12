#include "lookups/lookup_bundle_rows.hpp"

namespace kelm::lookups {

release::promotion::LookupPageReader bundle_row_reader(std::shared_ptr<LookupStore> store) {
    return [store = std::move(store)](std::string_view table, std::uint64_t limit,
                                      std::uint64_t offset) -> Result<std::vector<release::LookupRow>> {
        auto page = store->query_entries(table, std::nullopt, limit, offset);
        if (!page) return fail(std::move(page.error()));
        std::vector<release::LookupRow> rows;
        rows.reserve(page->entries.size());
        for (auto& entry : page->entries)
            rows.push_back(release::LookupRow{.key = std::move(entry.key), .values = std::move(entry.values)});
        return rows;
    };
}

}  // namespace kelm::lookups
