// Columns a later release added to a table: a file made before them gains
// them at the end when it is opened.
#pragma once

#include <string_view>

#include "db/connection.hpp"

namespace kelm::db {

// Adds `column` with `declaration` (its type and constraints) to `table`
// unless the table has it already. Both names are the code's own.
Result<void> add_column_if_missing(const Lock& db, std::string_view table, std::string_view column,
                                   std::string_view declaration);

}  // namespace kelm::db
