// Opening push_queue.db: pragmas and tables, the columns older files lack,
// sealing at rest, the counters; the durable and in-memory openers.
#include "sinks/push_queue/push_queue.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/connection.hpp"
#include "secrets/sealed.hpp"
#include "sinks/push_queue/push_queue_log.hpp"

namespace kelm::sinks::push_queue {

namespace {

// push_queue starts with its first three columns only, so that files written
// before the others existed and new files take the same migration road.
constexpr std::string_view kCreateTables =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    // A build that zeroes every freed page by default wrote each delivered
    // batch out a second time when its row was deleted; FAST still clears
    // what it can without extra writes.
    "PRAGMA secure_delete=FAST;"
    // Deleting a delivered row walks its overflow pages. A page of 100
    // batch envelopes of 100 records is about 1.6 MB; it must stay cached
    // while the next one is read ahead, or each acknowledgement reads it
    // again, and the two together overflow the 2 MB default.
    "PRAGMA cache_size=-8192;"
    "CREATE TABLE IF NOT EXISTS push_queue ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " payload TEXT NOT NULL,"
    " enqueued_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS push_meta ("
    " key TEXT PRIMARY KEY,"
    " value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS push_dead ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind INTEGER NOT NULL,"
    " payload TEXT NOT NULL,"
    " enqueued_ms INTEGER NOT NULL,"
    " failed_ms INTEGER NOT NULL,"
    " status INTEGER,"
    " reason TEXT NOT NULL);";

// Files from before row kinds hold envelopes as plain text; the patterns tell
// them apart (a sealed row matches neither and stays a single record).
constexpr std::string_view kAddKind = "ALTER TABLE push_queue ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;";
// The order matters: the second statement only looks at rows the first left at kind 0. A payload
// that starts with {"connector": and holds "records":[ becomes 2; one with "readings":[ and
// "sequence": that does not start that way becomes 3; the rest stay 0.
constexpr std::string_view kClassifyKinds =
    "UPDATE push_queue SET kind = 2 WHERE payload LIKE '{\"connector\":%\"records\":[%';"
    "UPDATE push_queue SET kind = 3 WHERE kind = 0 AND payload LIKE '%\"readings\":[%' "
    "AND payload LIKE '%\"sequence\":%' AND payload NOT LIKE '{\"connector\":%';";
constexpr std::string_view kAddPending = "ALTER TABLE push_queue ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;";
constexpr std::string_view kAddLen = "ALTER TABLE push_queue ADD COLUMN len INTEGER NOT NULL DEFAULT 0;";
// LENGTH of a text counts characters, so the cast to BLOB is needed to get bytes: "é" is one
// character but two bytes in UTF-8. The result has to agree with the size enqueue records for new
// rows.
constexpr std::string_view kMeasureLen = "UPDATE push_queue SET len = LENGTH(CAST(payload AS BLOB));";
constexpr std::string_view kIndex = "CREATE INDEX IF NOT EXISTS idx_push_pending_id ON push_queue(pending, id);";

// SUM over an empty table is NULL, which COALESCE turns into 0.
constexpr std::string_view kCountRows =
    "SELECT COALESCE(SUM(pending = 0), 0), COALESCE(SUM(pending = 1), 0), COALESCE(SUM(len), 0) FROM push_queue";
constexpr std::string_view kCountDead =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(payload AS BLOB))), 0) FROM push_dead";

// Does nothing when the column is there, since SQLite refuses to add a column twice. This is what
// lets each open run the same steps.
Result<void> add_missing_column(const db::Lock& db, std::string_view column, std::string_view sql) {
    auto has = push_queue_has_column(db, column);
    if (!has) return fail(std::move(has.error()));
    if (*has) return {};
    return db.exec(sql);
}

// Brings a file of any age to the current table layout. The steps depend on each other: kinds are
// told apart while payloads are still plain, sealing comes after that, lengths are measured again
// after sealing, and the index comes last because it needs the pending column.
Result<void> migrate(const db::Lock& db, const secrets::MasterKey* key) {
    if (auto r = db.exec(kCreateTables); !r) return r;
    auto has_kind = push_queue_has_column(db, "kind");
    if (!has_kind) return fail(std::move(has_kind.error()));
    // Rows are classified only in the open that adds the column; later rows are stored with their
    // kind.
    if (!*has_kind) {
        if (auto r = db.exec(kAddKind); !r) return r;
        if (auto r = db.exec(kClassifyKinds); !r) return r;
    }
    if (auto r = add_missing_column(db, "pending", kAddPending); !r) return r;
    auto has_len = push_queue_has_column(db, "len");
    if (!has_len) return fail(std::move(has_len.error()));
    // Existing rows get length 0 from the column default, so they are measured in the same step. A
    // 0 left behind would hide their bytes from the quota.
    if (!*has_len) {
        if (auto r = db.exec(std::string(kAddLen) + std::string(kMeasureLen)); !r) return r;
    }
    auto sealed_queue = secrets::seal_column_rows(key, db, "push_queue", "payload", kPushPayloadLabel);
    if (!sealed_queue) return fail(std::move(sealed_queue.error()));
    auto sealed_dead = secrets::seal_column_rows(key, db, "push_dead", "payload", kPushPayloadLabel);
    if (!sealed_dead) return fail(std::move(sealed_dead.error()));
    // Sealing lengthens every payload it touched; the quota counts stored bytes.
    if (*sealed_queue + *sealed_dead > 0) {
        if (auto r = db.exec(kMeasureLen); !r) return r;
    }
    return db.exec(kIndex);
}

// Fills the counters with plain assignments, which is fine only because the queue has not been
// handed out yet. The dead letters have no length column, so their bytes are measured from the
// payloads.
Result<void> load_counters(const db::Lock& db, PushQueueCounters& counters) {
    auto rows = db.prepare(kCountRows);
    if (!rows) return fail(std::move(rows.error()));
    // An aggregate without GROUP BY gives one row even for an empty table, so a row can be
    // demanded here.
    if (auto r = rows->step_row(); !r) return r;
    counters.queued = rows->int64(0);
    counters.pending = rows->int64(1);
    counters.bytes = rows->int64(2);
    auto dead = db.prepare(kCountDead);
    if (!dead) return fail(std::move(dead.error()));
    if (auto r = dead->step_row(); !r) return r;
    counters.dead = dead->int64(0);
    counters.dead_bytes = dead->int64(1);
    return {};
}

}  // namespace

PushQueue::PushQueue(std::shared_ptr<db::Connection> connection, std::uint64_t quota_bytes, bool durable,
                     secrets::MasterKeyRef master_key)
    : quota_bytes_(quota_bytes),
      master_key_(std::move(master_key)),
      connection_(std::move(connection)),
      durable_(durable) {}

PushQueue::~PushQueue() = default;

// The size of this result, not of the plain payload, is what the len column, the counters and the
// quota work with.
std::string PushQueue::stored_form(std::string_view payload) const {
    if (!master_key_) return std::string(payload);
    return secrets::seal_text(master_key_->data_key, master_key_->key_id, kPushPayloadLabel, payload);
}

Result<std::shared_ptr<PushQueue>> PushQueueStore::open(std::shared_ptr<db::Connection> connection,
                                                        std::uint64_t quota_bytes, bool durable,
                                                        secrets::MasterKeyRef master_key) {
    // The constructor is private and open to this struct as a friend, so std::make_shared could
    // not call it. The lock below is declared later and thus released first when a failed step
    // destroys the queue.
    std::shared_ptr<PushQueue> queue(new PushQueue(std::move(connection), quota_bytes, durable, std::move(master_key)));
    auto db = queue->connection_->lock();
    if (!db) return fail(std::move(db.error()));
    if (auto r = migrate(*db, queue->master_key_.get()); !r) return fail(std::move(r.error()));
    if (auto r = load_counters(*db, queue->counters_); !r) return fail(std::move(r.error()));
    return queue;
}

// Walks the table description, where column 1 is the column's name. Running out of rows means the
// column is missing; a failed step is an error and not a "no".
Result<bool> push_queue_has_column(const db::Lock& db, std::string_view name) {
    auto stmt = db.prepare("PRAGMA table_info(push_queue)");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return false;
        if (stmt->text(1) == name) return true;
    }
}

Result<std::int64_t> PushMeta::next_sequence(const db::Lock& db) {
    // The first call inserts 1; the second meets the conflict and makes it 2. Since the caller
    // holds the connection, no other operation gets between this write and the read below.
    auto bump = db.cached(
        "INSERT INTO push_meta (key, value) VALUES ('sequence', 1) "
        "ON CONFLICT(key) DO UPDATE SET value = value + 1");
    if (!bump) return fail(std::move(bump.error()));
    if (auto r = (*bump)->run(); !r) return fail(std::move(r.error()));
    auto read = db.cached("SELECT value FROM push_meta WHERE key = 'sequence'");
    if (!read) return fail(std::move(read.error()));
    if (auto r = (*read)->step_row(); !r) return fail(std::move(r.error()));
    return (*read)->int64(0);
}

// Rewords the failure in one place, so that fetching, listing and sealing report a payload that
// does not open in the same way.
Result<std::string> open_push_payload(const secrets::MasterKey* key, std::string stored) {
    auto opened = secrets::open_sealed_text(key, kPushPayloadLabel, std::move(stored));
    if (!opened) {
        return fail(fmt::format("Conversion error from type Text at index: 2, {}", opened.error().message()));
    }
    return std::move(*opened);
}

// A quota of 64 gives 67108864 bytes. 0 stays 0, which the queue operations take as no bound.
std::uint64_t push_quota_bytes(std::uint64_t max_quota_mb) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Tested by division before multiplying, because the unsigned product would wrap to a small
    // quota. The largest value that still fits is 17592186044415.
    if (max_quota_mb > std::numeric_limits<std::uint64_t>::max() / kMiB)
        return std::numeric_limits<std::uint64_t>::max();
    return max_quota_mb * kMiB;
}

Result<std::shared_ptr<PushQueue>> open_durable_push_queue(const std::string& path, std::uint64_t max_quota_mb,
                                                           OverflowPolicy on_full, secrets::MasterKeyRef master_key) {
    // Puts the file name and the full chain of causes into one message, for a failed connection
    // and a failed preparation alike.
    auto whole = [&](const Error& e) {
        return Error(fmt::format("durable push queue is enabled (connector.push_queue) but {} cannot be opened: {}",
                                 path, e.chain()));
    };
    auto connection = db::Connection::open(path);
    if (!connection) {
        Error named("Failed to open push-queue DB");
        named.causes.push_back(connection.error().chain());
        return fail(whole(named));
    }
    auto queue =
        PushQueueStore::open(std::move(*connection), push_quota_bytes(max_quota_mb), true, std::move(master_key));
    // The full-queue policy is set below, before the pointer is returned, so no producer sees the
    // queue with the default policy.
    if (!queue) return fail(whole(queue.error()));
    (*queue)->set_block_on_full(on_full == OverflowPolicy::Block);
    return queue;
}

// The rows live in the connection's memory and go with it. No key is passed, so payloads are kept
// plain, and the block flag stays off, so a full queue evicts its oldest rows.
std::shared_ptr<PushQueue> open_volatile_push_queue() {
    auto connection = db::Connection::open(":memory:");
    if (connection) {
        auto queue = PushQueueStore::open(std::move(*connection), kVolatileQuotaBytes, false, nullptr);
        if (queue) return std::move(*queue);
    }
    push_log()->critical("in-memory SQLite is always available");
    // Ending here means callers get a queue and need not handle null.
    std::abort();
}

}  // namespace kelm::sinks::push_queue
