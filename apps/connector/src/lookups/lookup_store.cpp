/*
 * Keeps lookup tables in SQLite: opens the database, creates its schema and reads, writes, lists
 * and deletes the table records that entries belong to. Opening a file also seeds a set of tables
 * once, whereas the in-memory store starts empty. The operations take the connection's lock
 * through hold() and keep it to their end, handing it to read_table_info, which relies on the
 * caller's lock. Times are stored as Unix milliseconds from the store's clock and turned into text
 * when a table is read. Failures come back as results, except that open_memory throws.
 */
#include "lookups/lookup_store.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "db/connection.hpp"
#include "lookups/lookup_checks.hpp"

namespace kelm::lookups {
namespace {

// Run at each opening, hence IF NOT EXISTS. Deleting a table removes its entries through the
// cascade, which SQLite performs only on a connection with foreign_keys on. The key (tbl, key)
// without a rowid stores a table's entries together in key order. `columns` holds a JSON list.
constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS lookup_tables ("
    "name TEXT PRIMARY KEY, "
    "kind TEXT NOT NULL, "
    "description TEXT NOT NULL DEFAULT '', "
    "owner TEXT NOT NULL DEFAULT '', "
    "columns TEXT NOT NULL DEFAULT '[]', "
    "updated_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS lookup_entries ("
    "tbl TEXT NOT NULL REFERENCES lookup_tables(name) ON DELETE CASCADE, "
    "key TEXT NOT NULL, "
    "values_json TEXT NOT NULL, "
    "updated_ms INTEGER NOT NULL, "
    "PRIMARY KEY (tbl, key)) WITHOUT ROWID;";

// One row to insert at seeding. The views point at literals, so they stay valid for the whole run.
struct SeedTable {
    std::string_view name;
    std::string_view kind;
    std::string_view description;
    // JSON text written to the database as it stands. It must be a list of strings, since
    // stored_columns reads anything else as no columns.
    std::string_view columns;
};

// A row added here reaches only databases that have not been seeded yet, because seed_once returns
// early on a marked file.
constexpr SeedTable kSeeds[] = {
    {"outlets", "codelist", "Outlets and counters: outlet code -> name, park and cost centre.",
     R"(["name","park","cost_centre"])"},
    {"parks", "codelist", "Parks: park code -> name and legal entity.", R"(["name","entity"])"},
    {"cost_centres", "codelist", "Cost centres: code -> name and department.", R"(["name","department"])"},
    {"xref_guest", "xref", "Guest ids across systems: `{system}:{id}` -> canonical guest id.", R"(["canonical_id"])"},
    {"xref_item", "xref", "Item ids across systems: `{system}:{id}` -> canonical item code.", R"(["canonical_id"])"},
    {"xref_vendor", "xref", "Vendor ids across systems: `{system}:{id}` -> canonical vendor id.",
     R"(["canonical_id"])"},
};

// The words kept in the `kind` column. read_table_info compares with "xref" and takes any other
// text as a codelist, so the two must change together.
std::string_view kind_text(release::LookupKind kind) {
    return kind == release::LookupKind::xref ? "xref" : "codelist";
}

// Text that does not parse gives an empty list and not an error, so one bad record does not keep
// the tables from being listed.
std::vector<std::string> stored_columns(const std::string& text) {
    auto read = core::read_json_text<std::vector<std::string>>(text);
    return read ? std::move(*read) : std::vector<std::string>{};
}

std::int64_t system_now_ms() {
    return core::Instant::now().unix_millis();
}

// Written once per file: a mark of 1 in `user_version` keeps a deleted or
// changed seed table as the operator left it.
Result<void> seed_once(const db::Lock& db, std::int64_t now_ms) {
    // SQLite keeps this number in the file itself and starts it at 0, so a new database reads as
    // not yet seeded.
    auto version = db.prepare("PRAGMA user_version");
    if (!version) return fail(std::move(version.error()));
    if (auto row = version->step(); !row) return fail(std::move(row.error()));
    if (version->int64(0) >= 1) return {};
    for (const SeedTable& seed : kSeeds) {
        // OR IGNORE keeps a table that already has the name. It also lets seeding run again after
        // stopping halfway: the rows already there are passed over and the rest are added.
        auto insert = db.prepare(
            "INSERT OR IGNORE INTO lookup_tables (name, kind, description, owner, columns, updated_ms) "
            "VALUES (?1, ?2, ?3, 'QRV', ?4, ?5)");
        if (!insert) return fail(std::move(insert.error()));
        insert->bind(1, seed.name).bind(2, seed.kind).bind(3, seed.description).bind(4, seed.columns).bind(5, now_ms);
        if (auto done = insert->run(); !done) return done;
    }
    // Set last, so that a failure on the way leaves the mark at 0 and the next opening tries
    // again.
    return db.exec("PRAGMA user_version = 1");
}

}  // namespace

std::string lookup_time_text(std::int64_t unix_ms) {
    // RFC 3339 writes four-digit years only.
    constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
    // A time outside the range is shown as 1970-01-01T00:00:00Z: 253402300800000, one millisecond
    // past the last, would need a five-digit year.
    if (unix_ms < kFirst || unix_ms > kLast) unix_ms = 0;
    return core::format_rfc3339_seconds(core::Instant::from_unix_millis(unix_ms));
}

// An empty clock is replaced by the system's, so now_ms() has something to call in either case.
LookupStore::LookupStore(std::shared_ptr<db::Connection> db, LookupClock clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : LookupClock(system_now_ms)) {}

LookupStore::~LookupStore() = default;

Result<std::shared_ptr<LookupStore>> LookupStore::open(const std::string& path, LookupClock clock) {
    // SQLite does not remember foreign_keys in the file, so it is set at each opening, and without
    // it deleting a table would leave its entries behind.
    const std::string schema = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;" +
                               std::string(kTables);
    auto db = db::Connection::open(path, schema, "open " + path);
    if (!db) return fail(std::move(db.error()));
    std::shared_ptr<LookupStore> store(new LookupStore(std::move(*db), std::move(clock)));
    // Seeding goes through the new store to use its lock and clock. The lock is a temporary that
    // ends with this condition, so the store is returned unlocked.
    if (auto seeded = seed_once(store->hold(), store->now_ms()); !seeded) return fail(std::move(seeded.error()));
    return store;
}

// Gives a store with the same schema but no seed tables, so a caller creates the tables it needs.
// It throws because its return type has no room for an error.
std::shared_ptr<LookupStore> LookupStore::open_memory(LookupClock clock) {
    // Only a process out of memory fails here; nothing could go on.
    auto db = db::Connection::open(":memory:", {}, "in-memory sqlite");
    if (!db) throw std::runtime_error(db.error().chain());
    if (auto schema = (*db)->lock_ignoring_poison().exec("PRAGMA foreign_keys=ON;" + std::string(kTables)); !schema)
        throw std::runtime_error("lookup schema: " + schema.error().message);
    return std::shared_ptr<LookupStore>(new LookupStore(std::move(*db), std::move(clock)));
}

// An operation left by an exception must not stop the store: its dropped
// transaction has already rolled back, so the next one goes on as usual.
db::Lock LookupStore::hold() {
    return db_->lock_ignoring_poison();
}

std::int64_t LookupStore::now_ms() const {
    return clock_();
}

// The caller must hold the lock. A failed query is an error, while an unknown name is a success
// with an empty optional, and callers tell the two apart.
Result<std::optional<LookupTableInfo>> read_table_info(const db::Lock& db, std::string_view name) {
    // The entries are counted in the same statement as the table's record, so both describe the
    // same moment.
    auto read = db.cached(
        "SELECT kind, description, owner, columns, updated_ms, "
        "(SELECT COUNT(*) FROM lookup_entries WHERE tbl = lookup_tables.name) "
        "FROM lookup_tables WHERE name = ?1");
    if (!read) return fail(std::move(read.error()));
    (*read)->bind(1, name);
    auto row = (*read)->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<LookupTableInfo>();
    const auto& s = **read;
    LookupTableInfo info;
    info.name = std::string(name);
    info.kind = s.text(0) == "xref" ? release::LookupKind::xref : release::LookupKind::codelist;
    info.description = s.text(1);
    info.owner = s.text(2);
    info.columns = stored_columns(s.text(3));
    info.updated_at = lookup_time_text(s.int64(4));
    const std::int64_t count = s.int64(5);
    // The count is signed in SQLite; a negative one converted directly would become a huge
    // unsigned number.
    info.entries = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    return std::optional<LookupTableInfo>(std::move(info));
}

// Creates the table or updates it, then reads it back for the caller. Input is checked before the
// lock is taken, so a refused call does not wait for others. From the lookup to the reading back
// one lock is held, so no other call on this store can come between.
LookupWriteResult<LookupTableInfo> LookupStore::upsert_table(std::string_view name, release::LookupKind kind,
                                                             std::string_view description, std::string_view owner,
                                                             std::optional<std::vector<std::string>> columns) {
    const auto refused = [](Error e) { return std::unexpected(LookupWriteError(LookupFault::refused, std::move(e))); };
    // Hides the general fail() within this method, so that database errors carry a fault kind
    // which tells them from refused input.
    const auto fail = [](Error e) { return std::unexpected(LookupWriteError(LookupFault::database, std::move(e))); };
    if (auto ok = check_table_name(name); !ok) return refused(std::move(ok.error()));
    // Sizes are in bytes, not characters: 600 letters of two bytes each make 1200 and are too long
    // for a description.
    if (description.size() > 1000 || owner.size() > 200)
        return refused(Error("`description` (1000) or `owner` (200) is too long"));
    if (columns)
        if (auto ok = check_lookup_columns(*columns); !ok) return refused(std::move(ok.error()));

    auto db = hold();
    const std::int64_t now = now_ms();
    auto existing = read_table_info(db, name);
    if (!existing) return fail(std::move(existing.error()));
    if (!*existing) {
        auto insert = db.prepare(
            "INSERT INTO lookup_tables (name, kind, description, owner, columns, updated_ms) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!insert) return fail(std::move(insert.error()));
        // A new table without a given list gets "[]", which reads back as no columns.
        const std::string list = core::write_json_text(columns.value_or(std::vector<std::string>{}));
        insert->bind(1, name).bind(2, kind_text(kind)).bind(3, description).bind(4, owner).bind(5, list).bind(6, now);
        if (auto done = insert->run(); !done) return fail(std::move(done.error()));
    } else {
        const LookupTableInfo& stored = **existing;
        // The kind is fixed when the table is created; a call with the other kind is refused
        // before anything is written.
        if (stored.kind != kind)
            return refused(Error(
                fmt::format("table '{}' is a {} table; the kind cannot be changed", name, kind_text(stored.kind))));
        // No list keeps the stored columns, while a given empty list clears them. Description and
        // owner have no such choice and are overwritten on each update.
        const std::string list = core::write_json_text(columns ? *columns : stored.columns);
        auto update =
            db.prepare("UPDATE lookup_tables SET description=?2, owner=?3, columns=?4, updated_ms=?5 WHERE name=?1");
        if (!update) return fail(std::move(update.error()));
        update->bind(1, name).bind(2, description).bind(3, owner).bind(4, list).bind(5, now);
        if (auto done = update->run(); !done) return fail(std::move(done.error()));
    }
    // Reading back fills in what the call did not supply, such as the number of entries and the
    // time as text.
    auto after = read_table_info(db, name);
    if (!after) return fail(std::move(after.error()));
    if (!*after) return fail(Error("table vanished"));
    return std::move(**after);
}

Result<std::optional<LookupTableInfo>> LookupStore::table_info(std::string_view name) {
    auto db = hold();
    return read_table_info(db, name);
}

Result<std::vector<LookupTableInfo>> LookupStore::list_tables() {
    auto db = hold();
    // Names are gathered first and the listing statement ends with its block, so it is no longer
    // open while each table is read.
    std::vector<std::string> names;
    {
        auto read = db.prepare("SELECT name FROM lookup_tables ORDER BY name");
        if (!read) return fail(std::move(read.error()));
        while (true) {
            auto row = read->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            names.push_back(read->text(0));
        }
    }
    std::vector<LookupTableInfo> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        auto info = read_table_info(db, name);
        if (!info) return fail(std::move(info.error()));
        // A name that no longer has a record is left out and does not fail the whole list.
        if (*info) out.push_back(std::move(**info));
    }
    return out;
}

// Removes the table together with its entries, which go by the schema's cascade. An unknown name
// is not an error but gives false.
Result<bool> LookupStore::delete_table(std::string_view name) {
    auto db = hold();
    auto remove = db.prepare("DELETE FROM lookup_tables WHERE name = ?1");
    if (!remove) return fail(std::move(remove.error()));
    remove->bind(1, name);
    if (auto done = remove->run(); !done) return fail(std::move(done.error()));
    // Counts the rows removed by the statement just run, without the cascaded entries, so it is 1
    // or 0 here. It must be read under the same lock, before another statement changes it.
    return db.changes() > 0;
}

}  // namespace kelm::lookups
