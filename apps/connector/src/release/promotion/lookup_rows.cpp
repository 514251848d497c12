/*
 * Passes the rows of a bundle to the caller's writer, table by table in the order given, copying
 * each slice into a vector of its own.
 */
#include "release/promotion/lookup_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelm::release::promotion {

Result<void> apply_lookup_rows(const std::optional<std::vector<LookupTableData>>& data, const LookupRowWriter& write) {
    if (!data) return {};
    for (const auto& table : *data) {
        // 250,000 rows give slices starting at 0, 100,000 and 200,000, the last with 50,000 rows.
        // A table without rows causes no write.
        for (std::size_t start = 0; start < table.rows.size(); start += kLookupSliceRows) {
            const auto end = std::min(table.rows.size(), start + kLookupSliceRows);
            const std::vector<LookupRow> slice(table.rows.begin() + static_cast<std::ptrdiff_t>(start),
                                               table.rows.begin() + static_cast<std::ptrdiff_t>(end));
            if (auto written = write(table.table, slice); !written)
                return fail(fmt::format("lookup table '{}': {}", table.table, written.error().chain()));
        }
    }
    return {};
}

}  // namespace kelm::release::promotion
