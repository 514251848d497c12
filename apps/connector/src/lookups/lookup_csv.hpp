// Reading a lookup CSV file without the store: the separator, the records,
// the header and every row checked, with the findings in the order they
// were made. What the import then applies to a table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "release/bundle_members.hpp"
#include "release/shared_entries.hpp"

namespace kelm::lookups {

struct CsvFile {
    // The file's value columns that passed their checks, trimmed, in order.
    std::vector<std::string> columns;
    // Rows that passed every check, in file order; their values hold every
    // value column as text.
    std::vector<release::LookupRow> rows;
    // The line of each row of `rows`.
    std::vector<std::uint64_t> row_lines;
    // Rows that passed every check past the row limit, or of a header with
    // more value columns than a table may have: counted, not held.
    std::size_t rows_not_held = 0;
    std::vector<release::ImportLineError> findings;
};

// The separator of the text's first physical line: the most frequent of
// comma, tab and semicolon outside quotes (ties in that order), comma when
// there is none.
char csv_separator(std::string_view text);

// Reads and checks the whole text (a leading byte order mark skipped). Row
// checking stops once 50 findings are listed.
CsvFile read_lookup_csv(std::string_view text);

}  // namespace kelm::lookups
