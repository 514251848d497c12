/*
 * Keeps recorded flow versions in one SQLite table, each row with its metadata and the texts of
 * its flow and definitions. Opening creates the table and adds a column that older files lack
 * before the store is handed out. A row is written once by record and stays as it is until prune
 * or remove deletes it. The reading methods select kVersionMetaColumns first, in the order
 * VersionMeta::from_row expects. The lock on the connection is taken per operation, so a number
 * from next_number is not reserved and record reports an error if it has been taken meanwhile.
 */
#include "release/versions/version_store.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "db/table_columns.hpp"

namespace kelm::release::versions {
namespace {

// Runs on each open, which IF NOT EXISTS makes harmless to repeat. It also means that an existing
// table is left as it is, so a new column has to be added both here and in add_missing_columns.
// The trigger aborts any UPDATE, including one meant to fill a new column in old rows; inserts,
// deletes and ALTER TABLE do not fire it.
constexpr std::string_view kVersionsSchema = R"(
CREATE TABLE IF NOT EXISTS flow_versions (
    number         INTEGER PRIMARY KEY,
    deployed_at_ms INTEGER NOT NULL,
    actor          TEXT NOT NULL,
    message        TEXT,
    kind           TEXT NOT NULL,
    hash           TEXT NOT NULL,
    nodes          INTEGER NOT NULL,
    edges          INTEGER NOT NULL,
    rollback_of    INTEGER,
    source_name    TEXT,
    source_env     TEXT,
    source_version INTEGER,
    promotion_id   INTEGER,
    co_authors     TEXT,
    flow           TEXT NOT NULL,
    defs           TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS flow_versions_immutable BEFORE UPDATE ON flow_versions
BEGIN
    SELECT RAISE(ABORT, 'flow versions are immutable');
END;
)";

// With a write-ahead log, readers can go on while a write is under way. At synchronous=NORMAL
// SQLite does not sync that log on each commit, so a power loss can cost the latest commits but
// leaves the file consistent.
constexpr std::string_view kFilePragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

constexpr std::int64_t kMaxColumnInt = std::numeric_limits<std::int64_t>::max();

// For lookups and limits, where a huge value should simply mean the largest possible one. A plain
// cast would make 2^63 negative, and SQLite takes a negative LIMIT as no limit at all.
std::int64_t clamped(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, kMaxColumnInt));
}

// Files made before `co_authors` existed gain it at the end.
Result<void> add_missing_columns(const db::Lock& db) {
    // Rows from before hold NULL in this column, which from_row reads as no co-authors.
    return db::add_column_if_missing(db, "flow_versions", "co_authors", "TEXT");
}

Result<std::shared_ptr<VersionStore>> open_store(const std::string& path, std::string_view pragmas) {
    auto connection = db::Connection::open(path);
    if (!connection) {
        // The message is replaced by one that names the path, and the underlying causes are
        // carried over.
        Error e("open " + path);
        e.causes = std::move(connection.error().causes);
        return fail(std::move(e));
    }
    {
        // The braces release the lock before the connection is moved into the store.
        auto db = (*connection)->lock();
        if (!db) return fail(std::move(db.error()));
        if (!pragmas.empty()) {
            if (auto r = db->exec(pragmas); !r) return fail(std::move(r.error()));
        }
        // The table has to exist before a column can be added to it.
        if (auto r = db->exec(kVersionsSchema); !r) return fail(std::move(r.error()));
        if (auto r = add_missing_columns(*db); !r) return fail(std::move(r.error()));
    }
    return std::make_shared<VersionStore>(std::move(*connection));
}

Error record_error(std::string_view reason) {
    return Error(fmt::format("could not record the version: {}", reason));
}

// Numbers beyond the signed 64-bit range of SQLite integers would come back
// as other numbers.
Result<std::int64_t> column_int(std::uint64_t value, std::string_view what) {
    // Recording refuses what a lookup would clamp, because a stored number must be exact:
    // 9223372036854775807 is accepted, one more is an error that names the field.
    if (value > static_cast<std::uint64_t>(kMaxColumnInt))
        return fail(record_error(fmt::format("{} {} is out of range", what, value)));
    return static_cast<std::int64_t>(value);
}

// Gives a JSON array such as ["ann","bob"], the form that from_row parses back.
std::string co_authors_text(const std::vector<std::string>& names) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_array();
    for (const auto& name : names) w.string(name);
    w.end_array();
    return out;
}

}  // namespace

Result<std::shared_ptr<VersionStore>> VersionStore::open(const std::filesystem::path& path) {
    return open_store(path.string(), kFilePragmas);
}

Result<std::shared_ptr<VersionStore>> VersionStore::open_memory() {
    return open_store(":memory:", {});
}

Result<std::optional<std::uint64_t>> VersionStore::highest_version() {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto stmt = db->cached("SELECT MAX(number) FROM flow_versions");
    if (!stmt) return fail(std::move(stmt.error()));
    // MAX over an empty table still returns one row, holding NULL. A missing row would therefore
    // be an error, and NULL is what tells that nothing is recorded.
    if (auto r = (*stmt)->step_row(); !r) return fail(std::move(r.error()));
    if ((*stmt)->is_null(0)) return std::optional<std::uint64_t>();
    const std::int64_t highest = (*stmt)->int64(0);
    return std::optional<std::uint64_t>(highest < 0 ? 0 : static_cast<std::uint64_t>(highest));
}

Result<std::uint64_t> VersionStore::next_number(std::uint64_t live) {
    auto highest = highest_version();
    if (!highest) return fail(std::move(highest.error()));
    // The live number counts even when its row is gone or was never recorded: live 9 with rows up
    // to 7 gives 10. With live 0 and an empty table the first number is 1.
    return std::max(live, highest->value_or(0)) + 1;
}

Result<void> VersionStore::record(const VersionMeta& meta, const pipeline::model::FlowDoc& flow, const Defs& defs) {
    // The texts are built and the numbers checked before the lock is taken, so a large flow does
    // not hold up other users of the connection and a number out of range fails before the
    // database is touched.
    const std::string flow_text = flow.to_json_text();
    const std::string defs_text = defs_json_text(defs);

    auto number = column_int(meta.number, "version number");
    if (!number) return fail(std::move(number.error()));
    auto nodes = column_int(meta.nodes, "node count");
    if (!nodes) return fail(std::move(nodes.error()));
    auto edges = column_int(meta.edges, "edge count");
    if (!edges) return fail(std::move(edges.error()));
    std::optional<std::int64_t> rollback_of;
    if (meta.rollback_of) {
        auto value = column_int(*meta.rollback_of, "rolled-back version");
        if (!value) return fail(std::move(value.error()));
        rollback_of = *value;
    }
    std::optional<std::int64_t> source_version;
    if (meta.source) {
        auto value = column_int(meta.source->version, "source version");
        if (!value) return fail(std::move(value.error()));
        source_version = *value;
    }

    auto db = connection_->lock();
    if (!db) return fail(record_error(db.error().chain()));
    // A plain insert: a number that is taken stays as it was recorded.
    auto stmt = db->cached(
        "INSERT INTO flow_versions (number, deployed_at_ms, actor, message, kind, hash, nodes, edges, rollback_of, "
        "source_name, source_env, source_version, promotion_id, co_authors, flow, defs) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
        "ON CONFLICT(number) DO NOTHING");
    if (!stmt) return fail(record_error(stmt.error().message));
    auto& s = **stmt;
    // The positions follow the column list of the INSERT. All sixteen are bound on each path, with
    // NULL where there is no value, so nothing depends on an earlier use of the cached statement.
    s.bind(1, *number).bind(2, meta.deployed_at_ms).bind(3, meta.actor).bind(4, meta.message);
    s.bind(5, version_kind_word(meta.kind)).bind(6, meta.hash).bind(7, *nodes).bind(8, *edges).bind(9, rollback_of);
    if (meta.source) {
        s.bind(10, meta.source->name).bind(11, meta.source->environment).bind(12, source_version);
        s.bind(13, meta.source->promotion_id);
    } else {
        s.bind_null(10).bind_null(11).bind_null(12).bind_null(13);
    }
    // An empty list is stored as NULL, the same as in rows from before the column existed, and
    // reads back as empty.
    if (meta.co_authors.empty()) {
        s.bind_null(14);
    } else {
        s.bind(14, co_authors_text(meta.co_authors));
    }
    s.bind_view(15, flow_text).bind_view(16, defs_text);
    if (auto r = s.run(); !r) return fail(record_error(r.error().message));
    // With DO NOTHING a taken number is no SQL error, so only the count of changed rows tells. It
    // is read under the same lock, because another write on this connection would replace it.
    if (db->changes() == 0) return fail(record_error(fmt::format("version {} is already recorded", meta.number)));
    return {};
}

// A number that is not recorded gives an empty optional; a row whose flow or definitions cannot be
// parsed is an error that names the version. The locals stand outside the block because the
// statement and the lock end with it.
Result<std::optional<StoredVersion>> VersionStore::get(std::uint64_t number) {
    std::string flow_text;
    std::string defs_text;
    VersionMeta meta;
    {
        auto db = connection_->lock();
        if (!db) return fail(std::move(db.error()));
        auto stmt =
            db->cached(fmt::format("SELECT {}, flow, defs FROM flow_versions WHERE number = ?1", kVersionMetaColumns));
        if (!stmt) return fail(std::move(stmt.error()));
        (*stmt)->bind(1, clamped(number));
        auto row = (*stmt)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return std::optional<StoredVersion>();
        auto read = VersionMeta::from_row(**stmt);
        if (!read) return fail(std::move(read.error()));
        meta = std::move(*read);
        // The metadata fills columns 0 to 13, so the documents are at 14 and 15. Both positions
        // move when kVersionMetaColumns grows.
        flow_text = (*stmt)->text(14);
        defs_text = (*stmt)->text(15);
    }
    // The documents are parsed after the connection is free again.
    auto flow = pipeline::model::FlowDoc::from_stored_json_text(flow_text);
    if (!flow) {
        Error e(fmt::format("version {}: corrupt flow", number));
        return fail(std::move(e.caused_by(flow.error().chain())));
    }
    auto defs = read_defs(defs_text);
    if (!defs) {
        Error e(fmt::format("version {}: corrupt definitions", number));
        return fail(std::move(e.caused_by(defs.error().chain())));
    }
    return std::optional<StoredVersion>(StoredVersion{std::move(meta), std::move(*flow), std::move(*defs)});
}

// Leaves the documents unread, so the metadata of a version is available even when get would fail
// on its flow or definitions.
Result<std::optional<VersionMeta>> VersionStore::meta(std::uint64_t number) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto stmt = db->cached(fmt::format("SELECT {} FROM flow_versions WHERE number = ?1", kVersionMetaColumns));
    if (!stmt) return fail(std::move(stmt.error()));
    (*stmt)->bind(1, clamped(number));
    auto row = (*stmt)->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<VersionMeta>();
    auto read = VersionMeta::from_row(**stmt);
    if (!read) return fail(std::move(read.error()));
    return std::optional<VersionMeta>(std::move(*read));
}

// Newest first, with before itself left out, so the last number of one page is the bound for the
// next. For versions 1 to 5 and limit 2, before 6 gives 5 and 4, then before 4 gives 3 and 2.
Result<std::vector<VersionMeta>> VersionStore::list(std::int64_t before, std::uint64_t limit) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto stmt = db->cached(fmt::format("SELECT {} FROM flow_versions WHERE number < ?1 ORDER BY number DESC LIMIT ?2",
                                       kVersionMetaColumns));
    if (!stmt) return fail(std::move(stmt.error()));
    (*stmt)->bind(1, before).bind(2, clamped(limit));
    std::vector<VersionMeta> out;
    for (;;) {
        auto row = (*stmt)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        auto read = VersionMeta::from_row(**stmt);
        // One unreadable row fails the whole list; the rows read so far are not returned.
        if (!read) return fail(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

// Keeps the highest numbers and, besides them, the live version however old it is. Of versions 1
// to 6 with keep 2 and live 3, it deletes 1, 2 and 4 and returns 3. With keep 0 only the live one
// is left.
Result<std::uint64_t> VersionStore::prune(std::uint64_t keep, std::uint64_t live) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto stmt = db->cached(
        "DELETE FROM flow_versions WHERE number <> ?2 AND number NOT IN "
        "(SELECT number FROM flow_versions ORDER BY number DESC LIMIT ?1)");
    if (!stmt) return fail(std::move(stmt.error()));
    (*stmt)->bind(1, clamped(keep)).bind(2, clamped(live));
    if (auto r = (*stmt)->run(); !r) return fail(std::move(r.error()));
    return static_cast<std::uint64_t>(db->changes());
}

// Makes no exception for a live version, unlike prune. A number that is not recorded is no error,
// since the count of deleted rows is not looked at.
Result<void> VersionStore::remove(std::uint64_t number) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto stmt = db->cached("DELETE FROM flow_versions WHERE number = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    (*stmt)->bind(1, clamped(number));
    return (*stmt)->run();
}

}  // namespace kelm::release::versions
