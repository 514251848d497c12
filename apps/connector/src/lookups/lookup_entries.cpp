// The entry operations of the lookup store: writing, deleting, paging and
// resolving one key.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "db/connection.hpp"
#include "lookups/lookup_checks.hpp"
#include "lookups/lookup_writes.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::lookups {
namespace {

// Bounds one upsert_entries call, which writes all its rows in a single transaction.
constexpr std::size_t kMaxRowsPerCall = 100000;
constexpr std::uint64_t kMaxPage = 1000;

// Backslash first, so the escapes added for % and _ stay single.
std::string like_pattern(std::string_view search) {
    std::string out = "%";
    for (const char c : search) {
        // A search for "50%_a" becomes "%50\%\_a%", which matches that literal text anywhere
        // instead of treating % and _ as wildcards.
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// Text that does not parse reads as no values, so one such row does not fail a whole page. resolve
// reports the same text as an error instead.
std::map<std::string, nlohmann::json> values_or_empty(const std::string& text) {
    auto read = core::read_json_text<std::map<std::string, nlohmann::json>>(text);
    return read ? std::move(*read) : std::map<std::string, nlohmann::json>{};
}

}  // namespace

// Writes the rows and the table's widened column list in one transaction, so that no column is
// stored without being listed. The fault kind tells the caller whether the input was refused, the
// table is missing or the database failed.
LookupWriteResult<std::uint64_t> LookupStore::upsert_entries(std::string_view table,
                                                             const std::vector<release::LookupRow>& rows) {
    const auto refused = [](Error e) { return std::unexpected(LookupWriteError(LookupFault::refused, std::move(e))); };
    const auto fail = [](Error e) { return std::unexpected(LookupWriteError(LookupFault::database, std::move(e))); };
    // Size and rows are checked before the database is taken, so input refused here never opens a
    // transaction.
    if (rows.size() > kMaxRowsPerCall) return refused(Error("at most 100000 entries per call"));
    for (const auto& row : rows)
        if (auto ok = check_lookup_entry(row.key, row.values); !ok) return refused(std::move(ok.error()));

    auto db = hold();
    auto tx = db.begin();
    if (!tx) return fail(std::move(tx.error()));
    auto info = read_table_info(db, table);
    if (!info) return fail(std::move(info.error()));
    if (!*info)
        return std::unexpected(LookupWriteError(LookupFault::table_missing,
                                                Error(fmt::format("lookup table '{}' does not exist", table))));
    const std::int64_t now = now_ms();

    // Columns the rows bring are appended after the existing ones, which keep their places: a
    // table with [site] given a row of area and site ends with [site, area].
    std::vector<std::string> columns = (*info)->columns;
    for (const auto& row : rows)
        for (const auto& [column, value] : row.values)
            if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
    // Single rows can pass while the merged list does not: 60 existing columns and 5 new ones make
    // 65, which is refused before anything is written.
    if (auto ok = check_lookup_columns(columns); !ok) return refused(std::move(ok.error()));

    auto write = db.prepare(kUpsertLookupEntry);
    if (!write) return fail(std::move(write.error()));
    for (const auto& row : rows) {
        write->bind(1, table).bind(2, row.key).bind(3, values_json_text(row.values)).bind(4, now);
        if (auto done = write->run(); !done) return fail(std::move(done.error()));
        // SQLite takes new bindings only on a statement that has been reset, so the next row
        // depends on this.
        write->reset();
    }
    if (auto done = write_lookup_columns(db, table, columns, now); !done) return fail(std::move(done.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    // Counts the rows given, not the distinct keys, so a key listed twice counts twice.
    return rows.size();
}

// Deletes the keys and renews the table's update time in one transaction. The table's column list
// stays as it is, even when the last entry holding a column goes.
Result<std::uint64_t> LookupStore::delete_entries(std::string_view table, const std::vector<std::string>& keys) {
    auto db = hold();
    auto tx = db.begin();
    if (!tx) return fail(std::move(tx.error()));
    auto remove = db.prepare("DELETE FROM lookup_entries WHERE tbl = ?1 AND key = ?2");
    if (!remove) return fail(std::move(remove.error()));
    std::uint64_t count = 0;
    for (const std::string& key : keys) {
        remove->bind(1, table).bind(2, key);
        if (auto done = remove->run(); !done) return fail(std::move(done.error()));
        // A key that is not in the table adds 0, as does the second mention of a key already
        // deleted in this call, so the result is the number of entries removed.
        count += static_cast<std::uint64_t>(db.changes());
        remove->reset();
    }
    const std::int64_t now = now_ms();
    // Runs even when no entry was removed; for a table that does not exist it matches no row and
    // the call still succeeds.
    auto update = db.prepare("UPDATE lookup_tables SET updated_ms = ?2 WHERE name = ?1");
    if (!update) return fail(std::move(update.error()));
    update->bind(1, table).bind(2, now);
    if (auto done = update->run(); !done) return fail(std::move(done.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return count;
}

namespace {

// The rows of a prepared "SELECT key, values_json, updated_ms" query.
Result<std::vector<LookupEntryRow>> read_entry_rows(db::Statement& read) {
    std::vector<LookupEntryRow> entries;
    while (true) {
        auto row = read.step();
        if (!row) return fail(std::move(row.error()));
        // A step without a row ends the result, so a query that matches nothing gives an empty
        // list.
        if (!*row) break;
        entries.push_back(LookupEntryRow{read.text(0), values_or_empty(read.text(1)), lookup_time_text(read.int64(2))});
    }
    return entries;
}

}  // namespace

// Pages by key instead of by offset: the caller passes the last key it received, and the strict
// comparison continues behind it. Entries added or removed before that key between two calls
// therefore neither repeat nor skip later ones.
Result<std::vector<LookupEntryRow>> LookupStore::entries_after(std::string_view table,
                                                               const std::optional<std::string>& after,
                                                               std::uint64_t limit) {
    auto db = hold();
    // A limit of 0 becomes 1 and 5000 becomes 1000, so a caller must not take a page shorter than
    // it asked for as the last one.
    limit = limit == 0 ? 1 : std::min(limit, kMaxPage);
    auto read =
        db.prepare(fmt::format("SELECT key, values_json, updated_ms FROM lookup_entries WHERE tbl = ?1{} "
                               "ORDER BY key LIMIT {}",
                               after ? " AND key > ?2" : "", limit));
    if (!read) return fail(std::move(read.error()));
    read->bind(1, table);
    if (after) read->bind(2, *after);
    return read_entry_rows(*read);
}

Result<LookupEntriesPage> LookupStore::query_entries(std::string_view table, std::optional<std::string_view> search,
                                                     std::uint64_t limit, std::uint64_t offset) {
    auto db = hold();
    // An empty search text counts as no search.
    const bool filtered = search && !search->empty();
    const std::string pattern = filtered ? like_pattern(*search) : std::string();
    // Both conditions use ?2, so one bind serves the key and the values. The values are matched as
    // JSON text, so a search also finds column names.
    const std::string_view filter =
        filtered ? " AND (key LIKE ?2 ESCAPE '\\' OR values_json LIKE ?2 ESCAPE '\\')" : std::string_view();

    LookupEntriesPage page;
    {
        // Counts all matches under the same filter as the page, so the total does not depend on
        // limit or offset.
        auto count = db.prepare(fmt::format("SELECT COUNT(*) FROM lookup_entries WHERE tbl = ?1{}", filter));
        if (!count) return fail(std::move(count.error()));
        count->bind(1, table);
        if (filtered) count->bind(2, pattern);
        if (auto row = count->step_row(); !row) return fail(std::move(row.error()));
        const std::int64_t total = count->int64(0);
        page.total = total < 0 ? 0 : static_cast<std::uint64_t>(total);
    }
    limit = limit == 0 ? 1 : std::min(limit, kMaxPage);
    // SQLite reads OFFSET as a signed 64-bit number; any larger offset is
    // past the end all the same.
    offset = std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max());
    auto read = db.prepare(fmt::format(
        "SELECT key, values_json, updated_ms FROM lookup_entries WHERE tbl = ?1{} ORDER BY key LIMIT {} OFFSET {}",
        filter, limit, offset));
    if (!read) return fail(std::move(read.error()));
    read->bind(1, table);
    if (filtered) read->bind(2, pattern);
    auto entries = read_entry_rows(*read);
    if (!entries) return fail(std::move(entries.error()));
    page.entries = std::move(*entries);
    return page;
}

// Has three outcomes: the entry's values as an object, an empty optional when the table exists
// without that key, and an error. The table is looked up only after the entry was not found, so a
// hit needs one query.
LookupResult<std::optional<nlohmann::json>> LookupStore::resolve(std::string_view table, std::string_view key) {
    auto failed = [](const Error& e) {
        // The false flag sets database failures apart from a missing table, which is answered with
        // true and the table's name.
        return std::unexpected(LookupError{false, {}, Error("lookup database: " + e.chain())});
    };
    auto db = hold();
    auto read = db.cached("SELECT values_json FROM lookup_entries WHERE tbl = ?1 AND key = ?2");
    if (!read) return failed(read.error());
    (*read)->bind(1, table).bind(2, key);
    auto row = (*read)->step();
    if (!row) return failed(row.error());
    if (*row) {
        const std::string text = (*read)->text(0);
        auto values = core::read_json_text<std::map<std::string, nlohmann::json>>(text);
        // Answering unreadable values as an error keeps them from looking like a key that is
        // absent.
        if (!values)
            return std::unexpected(LookupError{
                false, {}, Error(fmt::format("lookup database: entry '{}' is corrupt: {}", key, values.error().message))});
        nlohmann::json object = nlohmann::json::object();
        for (auto& [column, value] : *values) object[column] = std::move(value);
        return std::optional<nlohmann::json>(std::move(object));
    }
    auto exists = db.cached("SELECT 1 FROM lookup_tables WHERE name = ?1");
    if (!exists) return failed(exists.error());
    (*exists)->bind(1, table);
    auto found = (*exists)->step();
    if (!found) return failed(found.error());
    // No entry was found, so this decides between an unknown table, an error, and an unknown key,
    // an ordinary empty answer.
    if (!*found) return std::unexpected(LookupError{true, std::string(table), {}});
    return std::optional<nlohmann::json>();
}

}  // namespace kelm::lookups
