// The operations on an open push queue. Each holds the connection from its
// first statement to its commit; counters move only after a commit, while
// the connection is still held, so the next operation reads them settled.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "db/connection.hpp"
#include "sinks/push_queue/push_queue.hpp"
#include "sinks/push_queue/push_queue_log.hpp"

namespace kelm::sinks::push_queue {

namespace {

// The caller supplies the length, which must be the byte size of the payload as bound: later
// deletions subtract this column from the byte counter.
constexpr std::string_view kInsertRow =
    "INSERT INTO push_queue (payload, enqueued_ms, kind, pending, len) VALUES (?1, ?2, ?3, ?4, ?5)";
// Ready rows have pending 0 and so sort before waiting ones, oldest first within each group. The
// id bound keeps the rows of the running call out.
constexpr std::string_view kEvictionCandidates =
    "SELECT id, len, pending FROM push_queue WHERE id < ?1 ORDER BY pending ASC, id ASC LIMIT ?2";
// Deleting an id that is gone is no error and reports nothing here, so callers must know the row
// exists before they adjust the counters.
constexpr std::string_view kDeleteRow = "DELETE FROM push_queue WHERE id = ?1";

// The system clock in Unix milliseconds; a clock before 1970 reads 0.
std::int64_t now_ms() {
    return std::max<std::int64_t>(0, core::Instant::now().unix_millis());
}

// Caps at the largest signed value. A plain cast of the largest unsigned value would give -1,
// which SQLite takes as no limit.
std::int64_t as_limit(std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// Changes of one operation, added to the counters after its commit.
struct CounterDelta {
    std::int64_t queued = 0;
    std::int64_t pending = 0;
    std::int64_t bytes = 0;
    std::int64_t dead = 0;
    std::int64_t dead_bytes = 0;

    // The sign is +1 for a row stored and -1 for a row removed. Bytes are left to the caller,
    // which knows the stored length.
    void row(bool is_pending, std::int64_t sign) { (is_pending ? pending : queued) += sign; }
    // Must run after the commit and with the connection still held. An operation that returns
    // early drops its delta, so the counters keep matching the rolled-back tables. Each counter
    // moves on its own, so a reader without the connection can see some moved and others not.
    void apply(PushQueueCounters& c) const {
        if (queued != 0) c.queued.fetch_add(queued);
        if (pending != 0) c.pending.fetch_add(pending);
        if (bytes != 0) c.bytes.fetch_add(bytes);
        if (dead != 0) c.dead.fetch_add(dead);
        if (dead_bytes != 0) c.dead_bytes.fetch_add(dead_bytes);
    }
};

// Drops the oldest dead letters while more than kMaxDeadRows are kept, or
// more stored bytes than `byte_budget` (0: no bound), counting them into
// `delta`; the number dropped. Letters from `own_from` on are the calling
// operation's own and stay, over the bound if need be: a refused row larger
// than the quota would otherwise go with nothing left to replay.
Result<std::int64_t> trim_dead(const db::Lock& db, const PushQueueCounters& counters, std::uint64_t byte_budget,
                               std::int64_t own_from, CounterDelta& delta) {
    // Adds the uncommitted changes to the committed counters: 50000 letters kept and one just
    // inserted make 50001, which is over.
    const auto over = [&] {
        const std::int64_t rows = counters.dead.load() + delta.dead;
        const std::int64_t bytes = counters.dead_bytes.load() + delta.dead_bytes;
        return rows > kMaxDeadRows || (byte_budget != 0 && bytes > static_cast<std::int64_t>(byte_budget));
    };
    std::int64_t trimmed = 0;
    // Goes on page by page, because 64 letters may not free enough. Each page is read to its end
    // into memory before its letters are deleted, so the select is not walking the table while it
    // changes.
    while (over()) {
        auto oldest =
            db.cached("SELECT id, LENGTH(CAST(payload AS BLOB)) FROM push_dead WHERE id < ?1 ORDER BY id ASC LIMIT 64");
        if (!oldest) return fail(std::move(oldest.error()));
        (*oldest)->bind(1, own_from);
        std::vector<std::pair<std::int64_t, std::int64_t>> rows;
        for (;;) {
            auto row = (*oldest)->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            rows.emplace_back((*oldest)->int64(0), (*oldest)->int64(1));
        }
        // Only the calling operation's letters are left, so it ends over the bound instead of
        // looping for ever.
        if (rows.empty()) break;
        auto erase = db.cached("DELETE FROM push_dead WHERE id = ?1");
        if (!erase) return fail(std::move(erase.error()));
        for (const auto& [id, len] : rows) {
            // Tested before each deletion, so the rest of the page is spared once the table is
            // back within its bounds.
            if (!over()) break;
            (*erase)->reset();
            if (auto r = (*erase)->bind(1, id).run(); !r) return fail(std::move(r.error()));
            delta.dead -= 1;
            delta.dead_bytes -= len;
            ++trimmed;
        }
    }
    return trimmed;
}

// Called after the commit, so a trim that was rolled back is not reported. With a budget of 0 only
// the row bound applied, and the message names just that one.
void log_trimmed(std::int64_t trimmed, std::uint64_t byte_budget) {
    if (trimmed < 1) return;
    if (byte_budget == 0)
        push_log()->warn("push dead-letter table over {} rows: dropped the {} oldest rejected payload(s)", kMaxDeadRows,
                         trimmed);
    else
        push_log()->warn("push dead-letter table over {} rows or {} bytes: dropped the {} oldest rejected payload(s)",
                         kMaxDeadRows, byte_budget, trimmed);
}

// A row to evict, with what its removal takes off the counters: its stored length, and whether it
// counted as pending or queued.
struct Candidate {
    std::int64_t id = 0;
    std::int64_t len = 0;
    bool pending = false;
};

// The oldest rows stored before `first_id` that together free `excess`
// bytes, ready rows first; fewer when the rows run out.
Result<std::vector<Candidate>> eviction_candidates(const db::Lock& db, std::int64_t first_id, std::int64_t excess) {
    auto select = db.cached(kEvictionCandidates);
    if (!select) return fail(std::move(select.error()));
    (*select)->bind(1, first_id).bind(2, kEvictionPage);
    std::vector<Candidate> out;
    // Takes rows until the excess is covered. With 100 bytes to free and lengths 60, 30 and 50,
    // the excess goes to 40, 10 and -40, so three rows are taken. The query's page size also ends
    // the list, and enqueue then asks again.
    while (excess > 0) {
        auto row = (*select)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        out.push_back({(*select)->int64(0), (*select)->int64(1), (*select)->int64(2) == 1});
        excess -= out.back().len;
    }
    return out;
}

// NULL stands for a letter without a status, as stored by seal_batch for unsendable records or by
// move_to_dead when given none. It must not read as status 0.
std::optional<std::uint16_t> status_column(const db::Statement& s, int column) {
    if (s.is_null(column)) return std::nullopt;
    return static_cast<std::uint16_t>(s.int64(column));
}

Result<std::string> payload_column(const db::Statement& s, int column, const secrets::MasterKey* key) {
    return open_push_payload(key, s.text(column));
}

}  // namespace

// Inserts the rows first and evicts afterwards, all in one transaction. A failure at any point
// leaves without a commit, so neither the new rows nor the evictions remain and the counters are
// not touched.
Result<std::uint64_t> PushQueue::enqueue(std::span<const std::string> payloads, PushRowKind kind, bool pending) {
    // An empty call takes neither the connection nor a transaction.
    if (payloads.empty()) return 0;
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return fail(std::move(tx.error()));
    const std::int64_t now = now_ms();
    CounterDelta delta;
    // 0 means no row stored yet, as automatic ids start at 1. Ids only grow and the connection is
    // held, so rows with this id or a higher one belong to this call.
    std::int64_t first_id = 0;
    {
        auto insert = db->cached(kInsertRow);
        if (!insert) return fail(Error("Failed to insert into push_queue").caused_by(insert.error().message));
        // Declared outside the loop because the statement is bound to a view of it, which has to
        // stay valid until the row is inserted.
        std::string sealed;
        for (const auto& payload : payloads) {
            // Plain payloads are bound as they are, without a copy.
            std::string_view stored = payload;
            if (master_key_) {
                sealed = stored_form(payload);
                stored = sealed;
            }
            // Measured after sealing, since the quota counts what is stored.
            const auto len = static_cast<std::int64_t>(stored.size());
            (*insert)->reset();
            (*insert)
                ->bind_view(1, stored)
                .bind(2, now)
                .bind(3, static_cast<std::int64_t>(kind))
                .bind(4, std::int64_t{pending ? 1 : 0})
                .bind(5, len);
            if (auto r = (*insert)->run(); !r)
                return fail(Error("Failed to insert into push_queue").caused_by(r.error().message));
            // Taken from the first row only; it becomes the bound that keeps eviction off this
            // call's own rows.
            if (first_id == 0) first_id = db->last_insert_rowid();
            delta.bytes += len;
            delta.row(pending, +1);
        }
    }

    // Stored bytes after this call so far, negative read as 0.
    auto total = [&] { return std::max<std::int64_t>(0, counters_.bytes.load() + delta.bytes); };
    // The total is never negative here, so the conversion to unsigned cannot turn it into a huge
    // number.
    auto over_quota = [&] { return static_cast<std::uint64_t>(total()) > quota_bytes_; };
    std::uint64_t evicted = 0;
    // A quota of 0 means no bound. A queue that blocks when full commits the rows over the quota
    // here and evicts nothing.
    if (!block_on_full() && quota_bytes_ != 0) {
        // Repeats because one query gives at most kEvictionPage rows. Each round sees the
        // deletions of the one before through the delta.
        while (over_quota()) {
            // With a quota of 1000 bytes and 1250 stored, 250 bytes have to go.
            const std::int64_t excess = total() - static_cast<std::int64_t>(quota_bytes_);
            auto victims = eviction_candidates(*db, first_id, excess);
            if (!victims) return fail(std::move(victims.error()));
            // Only rows of this call are left: it commits over the quota.
            if (victims->empty()) break;
            auto erase = db->cached(kDeleteRow);
            if (!erase) return fail(std::move(erase.error()));
            for (const auto& v : *victims) {
                (*erase)->reset();
                if (auto r = (*erase)->bind(1, v.id).run(); !r) return fail(std::move(r.error()));
                delta.bytes -= v.len;
                // A victim can be ready or waiting, so its own flag decides which counter goes
                // down.
                delta.row(v.pending, -1);
                ++evicted;
            }
        }
    }
    // New rows and evictions become visible together, and a crash before this point loses both.
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    delta.apply(counters_);
    return evicted;
}

// Wraps a builder that takes only texts into one that also gets ids. The texts are copied because
// that builder expects strings and not views. It cannot name unsendable records, so that list
// stays empty.
Result<SealedBatch> PushQueue::seal_batch(const BatchBuilder& build, std::uint64_t limit) {
    return seal_batch(IdBatchBuilder([&build](std::span<const WaitingRecord> records,
                                              const NextSequence& next) -> std::optional<BatchContents> {
                          std::vector<std::string> texts;
                          texts.reserve(records.size());
                          for (const auto& r : records) texts.emplace_back(r.text);
                          auto envelopes = build(texts, next);
                          if (!envelopes) return std::nullopt;
                          return BatchContents{std::move(*envelopes), {}};
                      }),
                      limit);
}

// Runs in fixed steps within one transaction: read and open the waiting records, let the builder
// make envelopes, store these as ready rows, move unsendable records to the dead letters, and
// delete every record taken. Any return before the commit undoes all of it, including the sequence
// numbers.
Result<SealedBatch> PushQueue::seal_batch(const IdBatchBuilder& build, std::uint64_t limit) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return fail(std::move(tx.error()));
    // Keeps both forms of a record: the builder reads the opened text, while a dead letter gets
    // the stored form as it was, without sealing it again.
    struct Taken {
        std::int64_t id = 0;
        std::string text;
        std::string stored;
        std::int64_t enqueued_ms = 0;
    };
    std::vector<Taken> taken;
    std::int64_t taken_bytes = 0;
    {
        auto select = db->cached(
            "SELECT id, payload, len, enqueued_ms FROM push_queue WHERE pending = 1 ORDER BY id ASC LIMIT ?1");
        if (!select) return fail(std::move(select.error()));
        (*select)->bind(1, as_limit(limit));
        for (;;) {
            auto row = (*select)->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            // Opened from a copy, because the stored form is still needed should the record prove
            // unsendable.
            std::string stored = (*select)->text(1);
            auto opened = open_push_payload(master_key_.get(), stored);
            // One payload that does not open fails the whole call and leaves the records waiting.
            if (!opened) return fail(std::move(opened.error()));
            taken.push_back({(*select)->int64(0), std::move(*opened), std::move(stored), (*select)->int64(3)});
            // Sums the len column, the same figure that was added to the byte counter when the
            // record was stored.
            taken_bytes += (*select)->int64(2);
        }
    }
    // The builder is not called for an empty batch, so no sequence number is used.
    if (taken.empty()) return SealedBatch{};

    std::vector<WaitingRecord> records;
    records.reserve(taken.size());
    // The views point into the taken records, so this is done once that vector is complete;
    // growing it later could leave them dangling.
    for (const auto& t : taken) records.push_back({t.id, t.text});
    // Refers to the lock held by this call, so the builder must not keep the function after it
    // returns.
    const NextSequence next_sequence = [&db]() { return PushMeta::next_sequence(*db); };
    auto contents = build(records, next_sequence);
    // The builder logged why; rolling back also returns its sequence numbers.
    if (!contents) return SealedBatch{};

    CounterDelta delta;
    // Envelopes carry the time of sealing, while unsendable records keep the time they were first
    // stored.
    const std::int64_t now = now_ms();
    {
        auto insert = db->cached(kInsertRow);
        if (!insert) return fail(std::move(insert.error()));
        for (const auto& envelope : contents->envelopes) {
            const std::string stored = stored_form(envelope.json);
            const auto len = static_cast<std::int64_t>(stored.size());
            (*insert)->reset();
            (*insert)
                ->bind_view(1, stored)
                .bind(2, now)
                .bind(3, static_cast<std::int64_t>(envelope.kind))
                .bind(4, std::int64_t{0})
                .bind(5, len);
            if (auto r = (*insert)->run(); !r) return fail(std::move(r.error()));
            // Envelopes are stored with pending 0, so fetch_ready can deliver them as soon as the
            // transaction commits.
            delta.queued += 1;
            delta.bytes += len;
        }
    }
    std::int64_t trimmed = 0;
    if (!contents->unsendable.empty()) {
        // These letters were never sent, hence no status; they are kept as single records, kind 0.
        auto insert = db->cached(
            "INSERT INTO push_dead (kind, payload, enqueued_ms, failed_ms, status, reason) "
            "VALUES (0, ?1, ?2, ?3, NULL, ?4)");
        if (!insert) return fail(std::move(insert.error()));
        // Stays unset when no id matched. The largest id then stands in below, as there is no
        // letter of this call to protect from trimming.
        std::optional<std::int64_t> own_from;
        for (const auto& group : contents->unsendable) {
            for (auto id : group.ids) {
                const auto it = std::ranges::find(taken, id, &Taken::id);
                if (it == taken.end()) continue;  // not one of this batch
                (*insert)->reset();
                (*insert)->bind_view(1, it->stored).bind(2, it->enqueued_ms).bind(3, now).bind_view(4, group.reason);
                if (auto r = (*insert)->run(); !r) return fail(std::move(r.error()));
                if (!own_from) own_from = db->last_insert_rowid();
                delta.dead += 1;
                delta.dead_bytes += static_cast<std::int64_t>(it->stored.size());
            }
        }
        // Trimmed once after all inserts, so the bounds are checked against the final number of
        // letters.
        auto dropped =
            trim_dead(*db, counters_, quota_bytes_, own_from.value_or(std::numeric_limits<std::int64_t>::max()), delta);
        if (!dropped) return fail(std::move(dropped.error()));
        trimmed = *dropped;
    }
    {
        // Every taken record leaves, also one no envelope could use.
        auto erase = db->cached(kDeleteRow);
        if (!erase) return fail(std::move(erase.error()));
        for (const auto& t : taken) {
            (*erase)->reset();
            if (auto r = (*erase)->bind(1, t.id).run(); !r) return fail(std::move(r.error()));
        }
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    // Three records of 100 bytes sealed into one envelope of 250 bytes change queued by +1,
    // pending by -3 and bytes by -50.
    delta.pending -= static_cast<std::int64_t>(taken.size());
    delta.bytes -= taken_bytes;
    delta.apply(counters_);
    log_trimmed(trimmed, quota_bytes_);
    // The taken count includes unsendable records, so it can be above 0 with no envelope made.
    return SealedBatch{taken.size(), contents->envelopes.size()};
}

Result<std::uint64_t> PushQueue::release_pending() {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    // A single statement is its own transaction, so none is begun. The kind is set to 0 along with
    // the flag so that the sender treats each row as a single record. Payloads do not change, so
    // the byte counter stays.
    if (auto r = db->exec("UPDATE push_queue SET pending = 0, kind = 0 WHERE pending = 1"); !r)
        return fail(std::move(r.error()));
    // Read while the connection is still held, because the next statement that changes rows would
    // overwrite the count.
    const auto n = db->changes();
    counters_.queued.fetch_add(n);
    counters_.pending.fetch_sub(n);
    return static_cast<std::uint64_t>(n);
}

// To page through the queue, a caller passes the last id it got as `after_id`. A page shorter than
// `limit` does not prove the end was reached, as the byte bound may have ended it.
Result<std::vector<QueuedPush>> PushQueue::fetch_ready(std::int64_t limit, std::int64_t after_id) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto select = db->cached(
        "SELECT id, kind, payload, enqueued_ms FROM push_queue WHERE pending = 0 AND id > ?2 ORDER BY id ASC LIMIT ?1");
    if (!select) return fail(std::move(select.error()));
    (*select)->bind(1, limit);
    (*select)->bind(2, after_id);
    std::vector<QueuedPush> out;
    std::size_t bytes = 0;
    // The size is tested before the next row is read, so the row that crosses the bound is still
    // delivered. With rows of 5 MiB the page ends after two, at 10 MiB, and a single row of 20 MiB
    // still comes through.
    while (bytes < kReadyPageBytes) {
        auto row = (*select)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        auto payload = payload_column(**select, 2, master_key_.get());
        if (!payload) return fail(std::move(payload.error()));
        // Counts the opened payload, the one held in memory, and not the stored length.
        bytes += payload->size();
        out.push_back({(*select)->int64(0), (*select)->int64(1), std::move(*payload), (*select)->int64(3)});
    }
    return out;
}

Result<std::uint64_t> PushQueue::ready_through(std::int64_t id) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    // The (pending, id) index answers it by walking the ready rows up to `id`
    // only: a page's worth while nothing turned ready behind the worker.
    auto select = db->cached("SELECT COUNT(*) FROM push_queue WHERE pending = 0 AND id <= ?1");
    if (!select) return fail(std::move(select.error()));
    (*select)->bind(1, id);
    auto row = (*select)->step();
    if (!row) return fail(std::move(row.error()));
    // COUNT gives a row even when nothing matches, so this is an error and not a count of 0.
    if (!*row) return fail("push queue: no count of ready rows");
    return static_cast<std::uint64_t>((*select)->int64(0));
}

// Deletes in one transaction, so on a failure none of the rows is acknowledged and they are all
// fetched again later.
Result<void> PushQueue::ack(std::span<const std::int64_t> ids) {
    if (ids.empty()) return {};
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return fail(std::move(tx.error()));
    CounterDelta delta;
    {
        // Deletes the row and gives back what the counters need in one statement, with no separate
        // read. An id listed twice finds nothing the second time and is counted once.
        auto erase = db->cached("DELETE FROM push_queue WHERE id = ?1 RETURNING len, pending");
        if (!erase) return fail(std::move(erase.error()));
        for (auto id : ids) {
            (*erase)->reset();
            (*erase)->bind(1, id);
            auto row = (*erase)->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) continue;  // already gone, evicted for instance
            delta.bytes -= (*erase)->int64(0);
            // A row may still be marked as waiting, so its own flag picks the counter.
            delta.row((*erase)->int64(1) == 1, -1);
            if (auto r = (*erase)->run(); !r) return fail(std::move(r.error()));
        }
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    delta.apply(counters_);
    return {};
}

// Copies the row to the dead letters, deletes it from the queue and trims, all in one transaction,
// so the payload is never in both tables or in neither.
Result<void> PushQueue::move_to_dead(std::int64_t id, std::optional<std::uint16_t> status, std::string_view reason) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return fail(std::move(tx.error()));
    CounterDelta delta;
    std::int64_t own_from = 0;
    {
        auto select = db->cached("SELECT kind, payload, enqueued_ms, len, pending FROM push_queue WHERE id = ?1");
        if (!select) return fail(std::move(select.error()));
        (*select)->bind(1, id);
        auto row = (*select)->step();
        if (!row) return fail(std::move(row.error()));
        // Returns before anything is written, so there is nothing to commit and the counters stay
        // as they are.
        if (!*row) return {};
        const std::int64_t kind = (*select)->int64(0);
        // Carried over in its stored form and never opened, so a row whose payload does not open
        // can still be moved.
        const std::string payload = (*select)->text(1);
        const std::int64_t enqueued_ms = (*select)->int64(2);
        delta.bytes -= (*select)->int64(3);
        delta.row((*select)->int64(4) == 1, -1);

        auto insert = db->cached(
            "INSERT INTO push_dead (kind, payload, enqueued_ms, failed_ms, status, reason) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!insert) return fail(std::move(insert.error()));
        (*insert)->bind(1, kind).bind_view(2, payload).bind(3, enqueued_ms).bind(4, now_ms());
        // No status is stored as NULL, which list_dead gives back as none.
        if (status) {
            (*insert)->bind(5, static_cast<std::int64_t>(*status));
        } else {
            (*insert)->bind_null(5);
        }
        (*insert)->bind_view(6, reason);
        if (auto r = (*insert)->run(); !r) return fail(std::move(r.error()));
        // Protects the new letter from the trim below, even if it alone exceeds the byte budget.
        own_from = db->last_insert_rowid();
        delta.dead += 1;
        delta.dead_bytes += static_cast<std::int64_t>(payload.size());
    }
    {
        auto erase = db->cached(kDeleteRow);
        if (!erase) return fail(std::move(erase.error()));
        if (auto r = (*erase)->bind(1, id).run(); !r) return fail(std::move(r.error()));
    }
    // With 50000 letters already kept, the new one makes 50001 and the oldest is dropped, so the
    // dead counter ends up unchanged.
    auto trimmed = trim_dead(*db, counters_, quota_bytes_, own_from, delta);
    if (!trimmed) return fail(std::move(trimmed.error()));
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    delta.apply(counters_);
    log_trimmed(*trimmed, quota_bytes_);
    return {};
}

Result<std::optional<std::int64_t>> PushQueue::oldest_age_ms() {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    // Oldest means lowest id, not earliest time. A replayed dead letter keeps its early time but
    // gets a new id, so it sets the age only once it is at the front.
    auto select = db->cached("SELECT enqueued_ms FROM push_queue WHERE pending = 0 ORDER BY id ASC LIMIT 1");
    if (!select) return fail(std::move(select.error()));
    auto row = (*select)->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>{};
    // The system clock can be set back after a row was stored; the difference would then be
    // negative and is given as 0.
    return std::optional<std::int64_t>{std::max<std::int64_t>(0, now_ms() - (*select)->int64(0))};
}

// Pages by position in id order, so letters trimmed, replayed or purged between two calls shift
// the pages that follow.
Result<std::vector<PushDeadRow>> PushQueue::list_dead(std::int64_t limit, std::int64_t offset) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto select = db->cached(
        "SELECT id, kind, payload, enqueued_ms, failed_ms, status, reason FROM push_dead "
        "ORDER BY id ASC LIMIT ?1 OFFSET ?2");
    if (!select) return fail(std::move(select.error()));
    (*select)->bind(1, limit).bind(2, offset);
    std::vector<PushDeadRow> out;
    for (;;) {
        auto row = (*select)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        auto payload = payload_column(**select, 2, master_key_.get());
        // One payload that does not open fails the whole listing, not just its row.
        if (!payload) return fail(std::move(payload.error()));
        const auto& s = **select;
        out.push_back(
            {s.int64(0), s.int64(1), std::move(*payload), s.int64(3), s.int64(4), status_column(s, 5), s.text(6)});
    }
}

// Works in two passes under one transaction: it first lists the letters with their lengths, then
// moves them one by one while the quota has room. An empty list moves nothing; only a missing list
// means all.
Result<std::uint64_t> PushQueue::replay_dead(const std::optional<std::vector<std::int64_t>>& ids) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return fail(std::move(tx.error()));
    // Only ids and lengths are read: each payload is copied inside the file,
    // so a replay of thousands of large envelopes holds none in memory.
    struct Dead {
        std::int64_t id;
        std::int64_t len;
    };
    std::vector<Dead> kept;
    if (ids) {
        // Each named letter by its key, in id order: a replay of one does
        // not read the lengths of every other.
        auto select = db->cached("SELECT length(CAST(payload AS BLOB)) FROM push_dead WHERE id = ?1");
        if (!select) return fail(std::move(select.error()));
        // The set sorts the ids and drops repeats, so a letter named twice is moved and counted
        // once.
        for (const auto id : std::set<std::int64_t>(ids->begin(), ids->end())) {
            (*select)->reset();
            (*select)->bind(1, id);
            auto row = (*select)->step();
            if (!row) return fail(std::move(row.error()));
            // An id with no letter is left out silently and shows only in a smaller result.
            if (*row) kept.push_back({id, (*select)->int64(0)});
        }
    } else {
        auto select = db->cached("SELECT id, length(CAST(payload AS BLOB)) FROM push_dead ORDER BY id ASC");
        if (!select) return fail(std::move(select.error()));
        for (;;) {
            auto row = (*select)->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            kept.push_back({(*select)->int64(0), (*select)->int64(1)});
        }
    }
    CounterDelta delta;
    {
        // Stored as it lies: a sealed payload stays sealed.
        auto copy = db->cached(
            "INSERT INTO push_queue (payload, enqueued_ms, kind, pending, len) "
            "SELECT payload, enqueued_ms, kind, 0, ?2 FROM push_dead WHERE id = ?1");
        if (!copy) return fail(std::move(copy.error()));
        auto erase = db->cached("DELETE FROM push_dead WHERE id = ?1");
        if (!erase) return fail(std::move(erase.error()));
        // Letters go back only as far as the quota has room: past it, the
        // next record stored would evict live rows that were never refused
        // in their place. The rest stay dead, to be replayed once the queue
        // drains; an empty queue takes one letter whatever its size.
        const std::int64_t queued_bytes = counters_.bytes.load();
        std::size_t moved = 0;
        for (const auto& d : kept) {
            // With a quota of 1000, 400 bytes queued and letters of 300, 300 and 100 bytes, the
            // first two bring the total to 700 and 1000 and go back; the third would make 1100 and
            // stops the loop. Later letters are not tried even if smaller, which keeps the id
            // order.
            if (quota_bytes_ != 0 && (queued_bytes > 0 || moved > 0) &&
                static_cast<std::uint64_t>(queued_bytes + delta.bytes + d.len) > quota_bytes_)
                break;
            ++moved;
            (*copy)->reset();
            // The row gets a new automatic id and so goes behind everything queued. Its length is
            // bound from the first pass and not measured again.
            if (auto r = (*copy)->bind(1, d.id).bind(2, d.len).run(); !r) return fail(std::move(r.error()));
            (*erase)->reset();
            if (auto r = (*erase)->bind(1, d.id).run(); !r) return fail(std::move(r.error()));
            delta.queued += 1;
            delta.bytes += d.len;
            delta.dead -= 1;
            delta.dead_bytes -= d.len;
        }
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    delta.apply(counters_);
    // The number really moved, which can be below the number asked for when the quota ran out.
    return static_cast<std::uint64_t>(delta.queued);
}

Result<std::uint64_t> PushQueue::purge_dead(const std::optional<std::vector<std::int64_t>>& ids) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return fail(std::move(tx.error()));
    CounterDelta delta;
    // The counters match the table while the connection is held, so clearing it takes off their
    // whole value, and no rows need to be counted.
    if (!ids) {
        if (auto r = db->exec("DELETE FROM push_dead"); !r) return fail(std::move(r.error()));
        delta.dead = -counters_.dead.load();
        delta.dead_bytes = -counters_.dead_bytes.load();
    } else {
        // Gives back the length of each deleted letter, as push_dead has no column for it.
        auto erase = db->cached("DELETE FROM push_dead WHERE id = ?1 RETURNING LENGTH(CAST(payload AS BLOB))");
        if (!erase) return fail(std::move(erase.error()));
        // Repeats are dropped and ids without a letter are skipped. An empty list deletes nothing,
        // unlike a missing one.
        for (auto id : std::set<std::int64_t>(ids->begin(), ids->end())) {
            (*erase)->reset();
            (*erase)->bind(1, id);
            auto row = (*erase)->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) continue;
            delta.dead -= 1;
            delta.dead_bytes -= (*erase)->int64(0);
            // Stepped to its end, so that the delete is done.
            if (auto rest = (*erase)->step(); !rest) return fail(std::move(rest.error()));
        }
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    delta.apply(counters_);
    // The change is zero or negative here, so its negation is the number deleted.
    return static_cast<std::uint64_t>(-delta.dead);
}

Result<std::optional<std::int64_t>> PushQueue::meta_get(std::string_view key) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto select = db->cached("SELECT value FROM push_meta WHERE key = ?1");
    if (!select) return fail(std::move(select.error()));
    (*select)->bind(1, key);
    auto row = (*select)->step();
    if (!row) return fail(std::move(row.error()));
    // A key never set gives none, which callers can tell apart from a stored 0.
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{(*select)->int64(0)};
}

// Inserts the key or overwrites its value in one statement, which needs no transaction of its own.
// The batch sequence lives in the same table under 'sequence': setting that key to 10 makes the
// next batch number 11.
Result<void> PushQueue::meta_set(std::string_view key, std::int64_t value) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto upsert = db->cached(
        "INSERT INTO push_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!upsert) return fail(std::move(upsert.error()));
    return (*upsert)->bind(1, key).bind(2, value).run();
}

}  // namespace kelm::sinks::push_queue
