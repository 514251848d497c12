/*
 * Stores business events in one SQLite table and answers filtered queries over it. An insert
 * serializes the envelope, seals it when there is a key and writes it beside clear columns for
 * type, source, times, subject and correlation id; a query filters on those columns, then opens
 * and parses the JSON of the rows it meets. Calls share one connection, so each takes its lock
 * before touching the database. The ways of opening a store all end in EventStore::open, which
 * prepares the table first.
 */
#include "events/event_store.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "db/connection.hpp"
#include "secrets/sealed.hpp"

namespace kelm::events {

namespace {

constexpr std::string_view kEventPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// Runs at each open, hence IF NOT EXISTS. The UNIQUE event_id is what makes a repeated event
// detectable, and the growing id is the tie-breaker for events with equal times.
constexpr std::string_view kEventSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    source TEXT NOT NULL,
    occurred_ms INTEGER NOT NULL,
    stored_ms INTEGER NOT NULL,
    subject TEXT,
    correlation_id TEXT,
    json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_type_time ON events(type, occurred_ms);
CREATE INDEX IF NOT EXISTS idx_events_subject ON events(subject);
CREATE INDEX IF NOT EXISTS idx_events_corr ON events(correlation_id);
CREATE INDEX IF NOT EXISTS idx_events_time ON events(occurred_ms);
)sql";

// OR IGNORE turns a repeated event_id into a statement that succeeds and changes no row, which
// insert reports as false instead of as an error.
constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO events (event_id, type, source, occurred_ms, stored_ms, subject, correlation_id, json)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// dump throws on text that is not valid UTF-8; the exception becomes an error result here, so
// insert fails before it takes the lock.
Result<std::string> compact_text(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return fail(fmt::format("event JSON: {}", e.what()));
    }
}

bool has_text(const std::optional<std::string>& filter) {
    return filter.has_value() && !filter->empty();
}

}  // namespace

Result<std::shared_ptr<EventStore>> EventStore::open(std::shared_ptr<db::Connection> connection,
                                                     secrets::MasterKeyRef key) {
    auto db = connection->lock_ignoring_poison();
    if (auto r = db.exec(kEventSchema); !r) {
        Error e("event schema");
        e.caused_by(r.error().chain());
        return fail(std::move(e));
    }
    // Without a key the sweep would refuse a table that holds sealed rows,
    // yet such a store must still open: its plain rows stay readable.
    if (key) {
        // A failed sweep fails the whole open, so no keyed store is handed out after an incomplete
        // sealing.
        if (auto sealed = secrets::seal_existing_rows(key.get(), db, "events", "json"); !sealed)
            return fail(std::move(sealed.error()));
    }
    db.unlock();
    return std::shared_ptr<EventStore>(new EventStore(std::move(connection), std::move(key)));
}

Result<std::shared_ptr<EventStore>> EventStore::open_file(const std::filesystem::path& path,
                                                          secrets::MasterKeyRef key) {
    auto connection = db::Connection::open(path.string(), kEventPragmas, "open " + path.string());
    if (!connection) return fail(std::move(connection.error()));
    return open(std::move(*connection), std::move(key));
}

Result<std::shared_ptr<EventStore>> EventStore::in_memory() {
    auto connection = db::Connection::open(":memory:", {}, "in-memory sqlite");
    if (!connection) return fail(std::move(connection.error()));
    // The null key means that rows are written as plain text and the sealing sweep is skipped.
    return open(std::move(*connection), nullptr);
}

Result<bool> EventStore::insert(const BusinessEvent& event) const {
    auto text = compact_text(event.to_json());
    if (!text) return fail(std::move(text.error()));
    // Sealing is the slow part; it stays outside the lock.
    std::string stored =
        key_ ? secrets::seal_text(key_->data_key, key_->key_id, kEventJsonLabel, *text) : std::move(*text);

    // One failed holder must not stop every `storage` sink until restart.
    auto db = connection_->lock_ignoring_poison();
    const std::int64_t occurred_ms = event.occurred_at.unix_millis();
    // Read once the lock is held, so time spent waiting for other holders is not counted as an
    // earlier storing time.
    const std::int64_t stored_ms = core::Instant::now().unix_millis();
    auto stmt = db.cached(kInsertEvent);
    if (!stmt) return fail(std::move(stmt.error()));
    (*stmt)
        ->bind(1, event.event_id)
        .bind(2, event.type)
        .bind(3, event.source)
        .bind(4, occurred_ms)
        .bind(5, stored_ms)
        .bind(6, event.subject)
        .bind(7, event.correlation_id)
        .bind_view(8, stored);
    if (auto r = (*stmt)->run(); !r) return fail(std::move(r.error()));
    // The lock is still held, so the count belongs to this insert and not to another thread's. A
    // new event gives 1 and true, a known id 0 and false.
    return db.changes() > 0;
}

// Filter values reach SQLite as bound parameters and are not spliced into the text. With a type
// and a from time the statement reads "... WHERE 1=1 AND type = ?1 AND occurred_ms >= ?2 ORDER BY
// occurred_ms DESC, id DESC LIMIT ?3". The constant 1=1 lets each clause start with AND, whichever
// comes first.
Result<std::vector<nlohmann::json>> EventStore::query(const EventQuery& filter) const {
    std::string sql = "SELECT json, stored_ms FROM events WHERE 1=1";
    std::vector<std::string> texts;
    std::vector<std::int64_t> numbers;
    // Each bound value's number in binding order, text or integer.
    struct Bound {
        bool text;
        // An index into texts or numbers rather than a pointer, because both vectors may move
        // their elements while they grow.
        std::size_t at;
    };
    std::vector<Bound> order;
    const auto text_clause = [&](std::string_view column, const std::optional<std::string>& value) {
        if (!has_text(value)) return;
        texts.push_back(*value);
        // Pushed before the clause is formatted, so order.size() is already this value's parameter
        // number, counted from 1.
        order.push_back({true, texts.size() - 1});
        sql += fmt::format(" AND {} = ?{}", column, order.size());
    };
    const auto number_clause = [&](std::string_view condition, std::int64_t value) {
        numbers.push_back(value);
        order.push_back({false, numbers.size() - 1});
        // The condition ends in "?", and the number appended here completes the placeholder.
        sql += fmt::format(" AND {}{}", condition, order.size());
    };
    text_clause("type", filter.type);
    text_clause("subject", filter.subject);
    text_clause("correlation_id", filter.correlation_id);
    text_clause("source", filter.source);
    if (filter.from) number_clause("occurred_ms >= ?", filter.from->unix_millis());
    if (filter.to) number_clause("occurred_ms <= ?", filter.to->unix_millis());
    // Clamped while still unsigned: 0 becomes 1 and 1000 becomes 500. A huge value cast directly
    // could turn negative, which SQLite takes as no limit at all.
    const std::uint64_t limit = filter.limit == 0 ? 1 : std::min(filter.limit, kMaxEventQueryLimit);
    numbers.push_back(static_cast<std::int64_t>(limit));
    order.push_back({false, numbers.size() - 1});
    sql += fmt::format(" ORDER BY occurred_ms DESC, id DESC LIMIT ?{}", order.size());

    // Held until the function returns, so rows are also opened and parsed under the lock, and
    // inserts through this store wait meanwhile.
    auto db = connection_->lock_ignoring_poison();
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        // SQLite counts parameters from 1, the vector from 0.
        const int index = static_cast<int>(i + 1);
        if (order[i].text)
            stmt->bind_view(index, texts[order[i].at]);
        else
            stmt->bind(index, numbers[order[i].at]);
    }
    std::vector<nlohmann::json> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // Without a key plain rows still pass, while a sealed one gives an error. Rows collected
        // so far are then dropped, so a caller does not mistake a partial answer for the full
        // history.
        auto opened = secrets::open_sealed_text(key_.get(), kEventJsonLabel, stmt->text(0));
        if (!opened) return fail(fmt::format("event history: {}", opened.error().message()));
        // The store's own text, read without the nesting bound that texts
        // from outside get: an event the store took is one it answers.
        auto parsed = core::parse_stored_json_text(*opened);
        if (!parsed) {
            Error e("event history: a stored event is not JSON");
            e.caused_by(parsed.error().message);
            return fail(std::move(e));
        }
        nlohmann::json value = std::move(*parsed);
        // The stored envelope has no storing time of its own; it comes from the column. The type
        // is tested because SQLite does not force a column to hold integers, and the object test
        // because a string key can't index other JSON values.
        if (value.is_object() && stmt->type(1) == db::ColumnType::integer)
            value["stored_at"] = core::format_rfc3339_millis(core::Instant::from_unix_millis(stmt->int64(1)));
        out.push_back(std::move(value));
    }
    return out;
}

// The comparison is strict: an event exactly at the cutoff stays.
Result<std::int64_t> EventStore::purge_before(std::int64_t cutoff_ms) const {
    auto db = connection_->lock_ignoring_poison();
    auto stmt = db.prepare("DELETE FROM events WHERE occurred_ms < ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, cutoff_ms);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    return db.changes();
}

core::StoreSlot<EventStore>& event_store_slot() {
    // Built on the first call and shared from then on; C++ makes this initialization run once even
    // when threads race. The lambda is the fallback used when nobody has filled the slot.
    static core::StoreSlot<EventStore> slot([] { return EventStore::in_memory(); });
    return slot;
}

Result<std::shared_ptr<EventStore>> event_store() {
    return event_store_slot().get();
}

}  // namespace kelm::events
