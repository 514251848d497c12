/*
 * Stores the column list as JSON text with the caller's time. A name that matches no row updates
 * nothing and still returns success, so whether the table exists is for the caller to know.
 */
#include "lookups/lookup_writes.hpp"

#include <utility>

#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace kelm::lookups {

Result<void> write_lookup_columns(const db::Lock& db, std::string_view table, const std::vector<std::string>& columns,
                                  std::int64_t now_ms) {
    auto update = db.prepare("UPDATE lookup_tables SET columns = ?2, updated_ms = ?3 WHERE name = ?1");
    if (!update) return std::unexpected(std::move(update.error()));
    update->bind(1, table).bind(2, core::write_json_text(columns)).bind(3, now_ms);
    if (auto done = update->run(); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace kelm::lookups
