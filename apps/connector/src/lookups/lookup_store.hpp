// The lookup tables of `lookups.db`: code lists and cross-references with
// named columns, their entries, paging and search, resolving one key, and the
// CSV import. One connection behind one lock serialises every operation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "events/lookup_store.hpp"
#include "lookups/lookup_import.hpp"
#include "release/bundle_members.hpp"
#include "release/shared_entries.hpp"

namespace kelm::db {
class Connection;
class Lock;
}  // namespace kelm::db

namespace kelm::lookups {

using events::LookupError;
using events::LookupResolveError;
using events::LookupResult;
using events::LookupTableInfo;

// One entry as a page shows it.
struct LookupEntryRow {
    std::string key;
    std::map<std::string, nlohmann::json> values;
    std::string updated_at;
    bool operator==(const LookupEntryRow&) const = default;
};

struct LookupEntriesPage {
    // Every entry of the table that matches the search, not only the page's.
    std::uint64_t total = 0;
    std::vector<LookupEntryRow> entries;
};

// Why a write was not made: the table is missing, the store's rules refuse
// it, or the database failed. The routes answer each differently, so the
// kind is never read back out of the message, which may quote any key.
enum class LookupFault : std::uint8_t { database, refused, table_missing };

struct LookupWriteError : Error {
    LookupFault fault = LookupFault::database;
    LookupWriteError(LookupFault kind, Error error) : Error(std::move(error)), fault(kind) {}
};

template <class T>
using LookupWriteResult = std::expected<T, LookupWriteError>;

// Milliseconds since the Unix epoch (UTC); tests give their own.
using LookupClock = std::function<std::int64_t()>;

class LookupStore final : public events::LookupStore {
public:
    // The database file, created when missing and seeded once with the
    // example tables. Errors: "open <path>" with SQLite's cause, or SQLite's
    // message from the settings, the schema or the seeding.
    static Result<std::shared_ptr<LookupStore>> open(const std::string& path, LookupClock clock = {});
    // A private in-memory database with the schema and no tables.
    static std::shared_ptr<LookupStore> open_memory(LookupClock clock = {});

    LookupStore(const LookupStore&) = delete;
    LookupStore& operator=(const LookupStore&) = delete;
    ~LookupStore() override;

    // Creates the table or updates its definition. The kind of an existing
    // table never changes; without `columns` it keeps its list.
    LookupWriteResult<LookupTableInfo> upsert_table(std::string_view name, release::LookupKind kind,
                                                    std::string_view description, std::string_view owner,
                                                    std::optional<std::vector<std::string>> columns);
    Result<std::optional<LookupTableInfo>> table_info(std::string_view name) override;
    // Ordered by name in byte order.
    Result<std::vector<LookupTableInfo>> list_tables();
    // True when a table was deleted; its entries go with it.
    Result<bool> delete_table(std::string_view name);

    // Writes every row or none; the number of rows given.
    LookupWriteResult<std::uint64_t> upsert_entries(std::string_view table,
                                                    const std::vector<release::LookupRow>& rows);
    // Deletes every key or none; the number of entries deleted.
    Result<std::uint64_t> delete_entries(std::string_view table, const std::vector<std::string>& keys);
    // A page in key order; `search` matches keys and values text.
    Result<LookupEntriesPage> query_entries(std::string_view table, std::optional<std::string_view> search,
                                            std::uint64_t limit, std::uint64_t offset);
    // Up to `limit` entries (at most 1000) in key order, those after the key
    // `after` (from the first when none), without a count. Pages read so,
    // each after the last key of the one before, neither skip nor repeat an
    // entry that stays while they are read, whatever changes between them,
    // and each costs its own rows only.
    Result<std::vector<LookupEntryRow>> entries_after(std::string_view table, const std::optional<std::string>& after,
                                                      std::uint64_t limit);
    LookupResult<std::optional<nlohmann::json>> resolve(std::string_view table, std::string_view key) override;

    // Loads a CSV file into an existing table, all or nothing; a report also
    // when the file has findings.
    Result<LookupImportReport> import_csv(std::string_view table, std::string_view csv, LookupImportMode mode,
                                          bool dry_run);

private:
    LookupStore(std::shared_ptr<db::Connection> db, LookupClock clock);
    db::Lock hold();
    std::int64_t now_ms() const;

    std::shared_ptr<db::Connection> db_;
    LookupClock clock_;
};

// The table under `name` on a connection the caller holds; none when there
// is no such table.
Result<std::optional<LookupTableInfo>> read_table_info(const db::Lock& db, std::string_view name);

// "YYYY-MM-DDTHH:MM:SSZ"; 1970-01-01T00:00:00Z outside years 0 to 9999.
std::string lookup_time_text(std::int64_t unix_ms);

}  // namespace kelm::lookups
