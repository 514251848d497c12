/*
 * Asks SQLite whether the table has the column and alters the table only when it does not, so a
 * repeated call changes nothing.
 */
#include "db/table_columns.hpp"

#include <fmt/format.h>

namespace kelm::db {

Result<void> add_column_if_missing(const Lock& db, std::string_view table, std::string_view column,
                                   std::string_view declaration) {
    auto probe = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!probe) return fail(std::move(probe.error()));
    probe->bind(1, table).bind(2, column);
    auto found = probe->step();
    if (!found) return fail(std::move(found.error()));
    if (*found) return {};
    // Names cannot be bound in ALTER TABLE, so they are formatted in.
    return db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, declaration));
}

}  // namespace kelm::db
