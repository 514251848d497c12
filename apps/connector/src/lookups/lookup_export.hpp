// A table written as CSV text that the import reads back unchanged: the key
// column `key`, the table's columns in order, one line per entry in key
// order, values as text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::lookups {

// The cells joined by commas, no line end. A cell holding a comma, a double
// quote, CR or LF, or starting or ending with a space is quoted with its
// quotes doubled. Nothing is prefixed: a formula guard would change the
// values an import of the file then stores.
std::string csv_line(const std::vector<std::string>& cells);

// One page of a table's entries in key order after the key `after` (from the
// first when none), at most 1000.
using LookupPageReader = std::function<Result<std::vector<LookupEntryRow>>(const std::optional<std::string>& after)>;

// Why an export has no text: a missing table or the store's failure.
struct LookupExportError {
    bool table_missing = false;
    std::string message;
};

// The whole file, pages of 1000 read until one comes back empty. Blocking.
std::expected<std::string, LookupExportError> render_lookup_csv(LookupStore& store, std::string_view table);
// The same over a page reader the caller gives.
std::expected<std::string, LookupExportError> render_lookup_csv(LookupStore& store, std::string_view table,
                                                                const LookupPageReader& pages);

}  // namespace kelm::lookups
