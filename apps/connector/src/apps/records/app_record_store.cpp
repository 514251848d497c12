/*
 * Keeps app records in one SQLite table and hands them out as JSON objects made from the stored
 * data and the row's system fields. Each operation borrows a connection from the shared pool and
 * turns SQLite failures into a `RecordStoreError`. Creates and updates check and write inside one
 * immediate transaction, while queries that read record data are limited in number and in time.
 * The free functions at the end tie a store to the process: start-up tries the file, and the slot
 * supplies a memory store if that did not work.
 */
#include "apps/records/app_record_store.hpp"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "apps/records/record_fields.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"

namespace kelm::apps::records {

namespace {

// With four connections, `query` lets at most three data-reading queries run at once.
constexpr int kFileConnections = 4;

// In WAL mode readers go on while another connection writes. With NORMAL a power cut may lose the
// latest commits but does not corrupt the file.
constexpr std::string_view kFileSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// Runs at every open, hence the IF NOT EXISTS. The primary key makes an id unique within one
// collection of one app, and WITHOUT ROWID stores the rows in that key's order, so reads by app
// and collection touch neighbouring rows.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS app_records ("
    "app TEXT NOT NULL, coll TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, rev INTEGER NOT NULL, "
    "created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, created_by TEXT NOT NULL, updated_by TEXT NOT NULL, "
    "PRIMARY KEY (app, coll, id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS app_records_updated ON app_records (app, coll, updated_ms DESC);";

constexpr std::string_view kCount = "SELECT COUNT(*) FROM app_records WHERE app = ?1 AND coll = ?2";
// A new record starts at revision 1; ?5 fills both times and ?6 both authors, so creation and last
// update agree.
constexpr std::string_view kInsert =
    "INSERT INTO app_records (app, coll, id, data, rev, created_ms, updated_ms, created_by, updated_by) "
    "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5, ?6, ?6)";
// Besides the revision to check, this fetches the creation fields, which `update` needs for its
// answer and does not write.
constexpr std::string_view kReadForUpdate =
    "SELECT rev, created_ms, created_by FROM app_records WHERE app = ?1 AND coll = ?2 AND id = ?3";
constexpr std::string_view kUpdate =
    "UPDATE app_records SET data = ?4, rev = ?5, updated_ms = ?6, updated_by = ?7 "
    "WHERE app = ?1 AND coll = ?2 AND id = ?3";
// The column order is what `record_of` reads by index; change both together.
constexpr std::string_view kGet =
    "SELECT id, data, rev, created_ms, updated_ms, created_by, updated_by FROM app_records "
    "WHERE app = ?1 AND coll = ?2 AND id = ?3";
constexpr std::string_view kDelete = "DELETE FROM app_records WHERE app = ?1 AND coll = ?2 AND id = ?3";
constexpr std::string_view kDeleteApp = "DELETE FROM app_records WHERE app = ?1";

std::unexpected<RecordStoreError> database(const Error& e) {
    return std::unexpected(RecordStoreError::database(e.chain()));
}

// Expects id, data, rev, created_ms, updated_ms, created_by, updated_by in this order, from `kGet`
// and from the page SQL of `query` alike.
nlohmann::json record_of(const db::Statement& row) {
    return AppRecord::from_row(row.text(0), row.text(1), row.int64(2), row.int64(3), row.int64(4), row.text(5),
                               row.text(6));
}

std::int64_t now_ms(const AppRecordStore::Clock& clock) {
    // An empty `Clock`, the default of the open functions, means the system's time.
    return (clock ? clock() : core::Instant::now()).unix_millis();
}

}  // namespace

AppRecordStore::AppRecordStore(std::vector<std::shared_ptr<db::Connection>> connections, Clock clock,
                               std::chrono::milliseconds query_budget)
    : pool_(std::move(connections)), clock_(std::move(clock)), query_budget_(query_budget) {}

Result<std::shared_ptr<AppRecordStore>> AppRecordStore::open_file(const std::filesystem::path& path, Clock clock) {
    std::vector<std::shared_ptr<db::Connection>> connections;
    for (int i = 0; i < kFileConnections; ++i) {
        auto c = db::Connection::open(path.string(), kFileSettings, path.string());
        if (!c) return fail(std::move(c.error()));
        connections.push_back(std::move(*c));
    }
    {
        // The connections share one file, so creating the schema through the first is enough. The
        // block ends the lock before the connections move into the store.
        auto first = connections.front()->lock();
        if (!first) return fail(std::move(first.error()));
        if (auto r = first->exec(kSchema); !r) return fail(std::move(r.error()));
    }
    return std::make_shared<AppRecordStore>(std::move(connections), std::move(clock));
}

Result<std::shared_ptr<AppRecordStore>> AppRecordStore::open_in_memory(Clock clock,
                                                                       std::chrono::milliseconds query_budget) {
    // Exactly one connection, because each open of ":memory:" creates a separate database; a
    // second one would not see the first one's records.
    auto c = db::Connection::open(":memory:", kSchema);
    if (!c) return fail(std::move(c.error()));
    std::vector<std::shared_ptr<db::Connection>> connections{std::move(*c)};
    return std::make_shared<AppRecordStore>(std::move(connections), std::move(clock), query_budget);
}

RecordResult<RecordPage> AppRecordStore::query(const RecordQuery& query) const {
    // A query that cannot be built is refused before it takes a search place or a connection.
    auto sql = build_record_query(query);
    if (!sql) return std::unexpected(std::move(sql.error()));
    // Binds the first `n` parameters. The count takes just those of the conditions and the page
    // takes all, so the condition parameters must come first in `params`. SQLite numbers
    // parameters from 1, hence `i + 1`.
    auto bind_all = [&](db::Statement& s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            std::visit(
                [&]<class V>(const V& v) {
                    if constexpr (std::is_same_v<V, double>)
                        s.bind_real(static_cast<int>(i + 1), v);
                    else
                        s.bind(static_cast<int>(i + 1), v);
                },
                sql->params[i]);
    };
    // A query that reads into every record's data costs the collection's
    // bytes (a search times its needle too: seconds a megabyte with a long
    // periodic one); without a bound a few readers would hold every
    // connection the writers of all apps share. So each such query has a
    // time budget, and they take at most all connections but one: past that
    // one is refused at once rather than queued.
    const bool search = sql->reads_data;
    // Four connections give three places. A store with a single connection still gets one, since
    // the maximum with 2 keeps the result from becoming 0, which would refuse every search.
    const std::size_t search_places = std::max<std::size_t>(pool_.size(), 2) - 1;
    // Gives the place back on every way out of the function, early error returns included. `taken`
    // stays null for queries that hold no place.
    struct SearchPlace {
        std::atomic<std::size_t>* taken = nullptr;
        ~SearchPlace() {
            if (taken) taken->fetch_sub(1);
        }
    } place;
    if (search) {
        // `fetch_add` returns the count before this query: with three places the fourth caller
        // sees 3, undoes its own increment and is refused. `place` is armed only after this check,
        // so a refused query is not subtracted twice.
        if (searches_.fetch_add(1) >= search_places) {
            searches_.fetch_sub(1);
            return std::unexpected(
                RecordStoreError::busy("too many searches, filters or sorts on record data at once; try again"));
        }
        place.taken = &searches_;
    }
    auto held = pool_.acquire();
    // Declared after `held` so that it is destroyed first: the time limit ends while the
    // connection is still held and does not reach the next holder.
    std::optional<db::TimeLimit> limit;
    if (search) limit.emplace(held->limit_time(query_budget_));
    // A statement stopped by the time limit fails like any other, so the expired limit is what
    // separates "busy, narrow it" from a real database failure.
    const auto failed = [&](const Error& e) {
        return limit && limit->expired() ? std::unexpected(RecordStoreError::busy(fmt::format(
                                               "the query took longer than {} ms; narrow it", query_budget_.count())))
                                         : database(e);
    };
    RecordPage page;
    {
        // The total covers all matches, whatever the page's limit and offset. The block finishes
        // this statement before the page is read.
        auto count = held->prepare(sql->count_sql());
        if (!count) return failed(count.error());
        bind_all(*count, sql->condition_params);
        if (auto r = count->step_row(); !r) return failed(r.error());
        page.total = static_cast<std::uint64_t>(count->int64(0));
    }
    // Prepared afresh because the SQL varies with the query; the fixed statements elsewhere come
    // from the connection's cache.
    auto rows = held->prepare(sql->page_sql());
    if (!rows) return failed(rows.error());
    bind_all(*rows, sql->params.size());
    for (;;) {
        auto more = rows->step();
        if (!more) return failed(more.error());
        if (!*more) break;
        page.records.push_back(record_of(*rows));
    }
    return page;
}

RecordResult<std::optional<nlohmann::json>> AppRecordStore::get(std::string_view app, std::string_view coll,
                                                                std::string_view id) const {
    auto held = pool_.acquire();
    auto s = held->cached(kGet);
    if (!s) return database(s.error());
    (*s)->bind(1, app).bind(2, coll).bind(3, id);
    auto row = (*s)->step();
    if (!row) return database(row.error());
    // A missing record is an empty optional here, not an error as in `update` and `remove`.
    if (!*row) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(record_of(**s));
}

RecordResult<nlohmann::json> AppRecordStore::create(std::string_view app, std::string_view coll,
                                                    const nlohmann::json& data, std::string_view by,
                                                    std::uint64_t max) const {
    // The id, time and text are made before the transaction begins, so the write lock is not held
    // during that work.
    const std::string id = new_record_id();
    const std::int64_t now = now_ms(clock_);
    const std::string text = core::to_json_text(data);
    auto held = pool_.acquire();
    // Immediate, so that concurrent creators queue for the write lock and
    // each one counts what the others committed.
    auto tx = held->begin_immediate();
    if (!tx) return database(tx.error());
    {
        auto count = held->cached(kCount);
        if (!count) return database(count.error());
        (*count)->bind(1, app).bind(2, coll);
        if (auto r = (*count)->step_row(); !r) return database(r.error());
        // With `max` 3 the fourth create finds 3 rows and is refused before anything is inserted;
        // a `max` of 0 refuses every create.
        if (static_cast<std::uint64_t>((*count)->int64(0)) >= max) return std::unexpected(RecordStoreError::full(max));
    }
    {
        auto insert = held->cached(kInsert);
        if (!insert) return database(insert.error());
        (*insert)->bind(1, app).bind(2, coll).bind(3, id).bind(4, text).bind(5, now).bind(6, by);
        if (auto r = (*insert)->run(); !r) return database(r.error());
    }
    if (auto r = tx->commit(); !r) return database(r.error());
    // Built from the values just bound rather than read back, so it must match `kInsert`: revision
    // 1, equal times and equal authors.
    return AppRecord::from_row(id, text, 1, now, now, by, by);
}

RecordResult<nlohmann::json> AppRecordStore::update(std::optional<std::int64_t> expected_rev, std::string_view app,
                                                    std::string_view coll, std::string_view id,
                                                    const nlohmann::json& data, std::string_view by) const {
    const std::int64_t now = now_ms(clock_);
    auto held = pool_.acquire();
    // Immediate for the same reason as create: the revision check and the
    // write must see one state.
    auto tx = held->begin_immediate();
    if (!tx) return database(tx.error());
    std::int64_t rev = 0;
    std::int64_t created_ms = 0;
    std::string created_by;
    {
        auto read = held->cached(kReadForUpdate);
        if (!read) return database(read.error());
        (*read)->bind(1, app).bind(2, coll).bind(3, id);
        auto row = (*read)->step();
        if (!row) return database(row.error());
        // An update does not create a record: an unknown id ends here.
        if (!*row) return std::unexpected(RecordStoreError::not_found());
        rev = (*read)->int64(0);
        created_ms = (*read)->int64(1);
        created_by = (*read)->text(2);
    }
    // Without an expected revision the last writer wins. With one, a caller expecting 3 while 4 is
    // stored is refused, and the error carries the 4.
    if (expected_rev && *expected_rev != rev) return std::unexpected(RecordStoreError::conflict(rev));
    const std::string text = core::to_json_text(data);
    {
        auto write = held->cached(kUpdate);
        if (!write) return database(write.error());
        (*write)->bind(1, app).bind(2, coll).bind(3, id).bind(4, text).bind(5, rev + 1).bind(6, now).bind(7, by);
        if (auto r = (*write)->run(); !r) return database(r.error());
    }
    if (auto r = tx->commit(); !r) return database(r.error());
    return AppRecord::from_row(id, text, rev + 1, created_ms, now, created_by, by);
}

RecordResult<void> AppRecordStore::remove(std::string_view app, std::string_view coll, std::string_view id) const {
    auto held = pool_.acquire();
    auto s = held->cached(kDelete);
    if (!s) return database(s.error());
    (*s)->bind(1, app).bind(2, coll).bind(3, id);
    if (auto r = (*s)->run(); !r) return database(r.error());
    // Deleting nothing succeeds in SQL, so the row count is what reveals an unknown id. It belongs
    // to the connection and has to be read while `held` still keeps other users away.
    if (held->changes() == 0) return std::unexpected(RecordStoreError::not_found());
    return {};
}

RecordResult<std::uint64_t> AppRecordStore::delete_app(std::string_view app) const {
    auto held = pool_.acquire();
    auto s = held->cached(kDeleteApp);
    if (!s) return database(s.error());
    (*s)->bind(1, app);
    if (auto r = (*s)->run(); !r) return database(r.error());
    // An app without records gives 0, not an error.
    return static_cast<std::uint64_t>(held->changes());
}

core::StoreSlot<AppRecordStore>& app_record_store_slot() {
    // Created at the first call, which C++ makes safe between threads; the lambda runs when a
    // store is asked for and none has been set.
    static core::StoreSlot<AppRecordStore> slot([] { return AppRecordStore::open_in_memory(); });
    return slot;
}

void open_app_records(const std::filesystem::path& data_dir, core::StoreSlot<AppRecordStore>& slot) {
    if (slot.filled()) return;
    auto store = AppRecordStore::open_file(data_dir / "apps.db");
    if (!store) {
        // The failure is logged and not returned, so start-up carries on without the file.
        core::module_logger("kelm_loom::apps::records")
            ->error("app collections unavailable ({}); records are kept in memory until restart",
                    store.error().chain());
        return;
    }
    // A first use that installed the in-memory store meanwhile keeps it.
    (void)slot.set(std::move(*store));
}

Result<std::uint64_t> purge_app_records(std::string_view app_id) {
    auto store = app_record_store_slot().get();
    // If no store was set yet, this creates the in-memory one, and the purge then reports 0.
    if (!store) return fail(std::move(store.error()));
    auto removed = (*store)->delete_app(app_id);
    if (!removed) return fail(removed.error().message());
    return *removed;
}

}  // namespace kelm::apps::records
