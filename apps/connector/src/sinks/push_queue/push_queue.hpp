// The store-and-forward queue of the push sink: push_queue.db (or an
// in-memory twin when the queue is not durable) holding the rows waiting for
// the push endpoint, the push dead letters and a small key/value table, with
// live counters every reader uses instead of counting the tables.
//
// Every operation blocks on SQLite: call it from the writer thread, a poll
// thread or the pool for blocking work, never from an io_context thread.
// Operations on one store run one after another on its single connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/master_key.hpp"
#include "flow/sinks/overflow_policy.hpp"

namespace kelm::db {
class Connection;
class Lock;
}  // namespace kelm::db

namespace kelm::sinks::push_queue {

// What a row of push_queue holds.
enum class PushRowKind : std::int64_t {
    single = 0,
    hmac_batch = 2,
    kelmdesk_batch = 3,
};

// The label payloads are sealed under in both tables.
inline constexpr std::string_view kPushPayloadLabel = "push.payload";
// The newest dead letters kept; older ones are dropped on the next move,
// and so are older ones past the queue's quota in stored bytes: each keeps
// its whole payload, and an endpoint refusing large records among ones it
// takes would otherwise fill the disk (or the memory of a volatile queue).
inline constexpr std::int64_t kMaxDeadRows = 50000;
// The in-memory queue's quota.
inline constexpr std::uint64_t kVolatileQuotaBytes = 16ULL * 1024 * 1024;
// Eviction reads at most this many candidates per query.
inline constexpr std::int64_t kEvictionPage = 500;
// The payload bytes past which a page of ready rows ends (at least one row).
inline constexpr std::size_t kReadyPageBytes = 8U * 1024 * 1024;

// Figures of the tables, loaded at open and changed only after a commit.
// Signed: concurrent readers may see a passing negative value and read it
// as 0 (`clamped`).
struct PushQueueCounters {
    std::atomic<std::int64_t> queued{0};   // rows ready to send
    std::atomic<std::int64_t> pending{0};  // records waiting for a batch
    std::atomic<std::int64_t> bytes{0};    // stored payload bytes
    std::atomic<std::int64_t> dead{0};     // rows of push_dead
    std::atomic<std::int64_t> dead_bytes{0};  // stored payload bytes of push_dead

    static std::uint64_t clamped(const std::atomic<std::int64_t>& counter) {
        const auto v = counter.load(std::memory_order_relaxed);
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
};

// Kept by the producers' admission and the writer, read by the status; the
// store itself never touches them.
struct PushQueueFlowStats {
    std::atomic<std::uint64_t> bytes_in_transit{0};
    std::atomic<std::uint64_t> refused_or_evicted_since_report{0};
    std::atomic<std::uint64_t> blocked_total{0};
    std::atomic<std::uint64_t> evicted_total{0};
    std::atomic<std::int64_t> last_blocked_ms{0};
};

// A ready row as the sender gets it, payload opened.
struct QueuedPush {
    std::int64_t id = 0;
    std::int64_t kind = 0;
    std::string payload;
    std::int64_t enqueued_ms = 0;
    bool operator==(const QueuedPush&) const = default;
};

// One listed dead letter, payload opened.
struct PushDeadRow {
    std::int64_t id = 0;
    std::int64_t kind = 0;
    std::string payload;
    std::int64_t enqueued_ms = 0;
    std::int64_t failed_ms = 0;
    std::optional<std::uint16_t> status;
    std::string reason;
    bool operator==(const PushDeadRow&) const = default;
};

// One envelope a batch builder returns.
struct BatchEnvelope {
    PushRowKind kind = PushRowKind::hmac_batch;
    std::string json;
};

// Gives the next batch sequence number inside the sealing transaction.
using NextSequence = std::function<Result<std::int64_t>()>;
// Builds the envelopes of one batch from the opened records in id order;
// none when it failed (it logs why), which leaves every record waiting.
using BatchBuilder = std::function<std::optional<std::vector<BatchEnvelope>>(std::span<const std::string> records,
                                                                             const NextSequence& next_sequence)>;

// Taken records no envelope can carry: they go to the dead letters with the
// reason, in the sealing transaction.
struct UnsendableGroup {
    std::vector<std::int64_t> ids;
    std::string reason;
};

// What a builder that sees the row ids makes of one batch.
struct BatchContents {
    std::vector<BatchEnvelope> envelopes;
    std::vector<UnsendableGroup> unsendable;
};

// One waiting record as such a builder gets it: its row id and opened text.
struct WaitingRecord {
    std::int64_t id = 0;
    std::string_view text;
};

// Builds from the waiting records in id order; none when it failed (it logs
// why), which leaves every record waiting.
using IdBatchBuilder =
    std::function<std::optional<BatchContents>(std::span<const WaitingRecord> records, const NextSequence& next)>;

struct SealedBatch {
    std::uint64_t taken = 0;
    std::uint64_t envelopes = 0;
    bool operator==(const SealedBatch&) const = default;
};

class PushQueue {
public:
    PushQueue(const PushQueue&) = delete;
    PushQueue& operator=(const PushQueue&) = delete;
    ~PushQueue();

    // Stores the payloads in one transaction, all or none, each with the
    // same enqueue time; unless the queue blocks when full, then evicts the
    // oldest rows (ready before pending, never one of this call) while the
    // store is over its quota. Returns the number evicted.
    Result<std::uint64_t> enqueue(std::span<const std::string> payloads, PushRowKind kind, bool pending);

    // Takes up to `limit` waiting records into envelopes: the builder's
    // envelopes become ready rows and every taken record leaves, in one
    // transaction. A failed builder changes nothing and gives (0, 0).
    Result<SealedBatch> seal_batch(const BatchBuilder& build, std::uint64_t limit);
    // The same, with row ids; records the builder names unsendable move to
    // the dead letters (status none) in the same transaction.
    Result<SealedBatch> seal_batch(const IdBatchBuilder& build, std::uint64_t limit);

    // Turns every waiting record into a ready single record.
    Result<std::uint64_t> release_pending();

    // Ready rows in id order, those above `after_id` only: at most `limit`
    // rows, and none past the one that brings the page to kReadyPageBytes (a
    // page of large records or batch envelopes would otherwise hold hundreds
    // of MiB, twice over with the page read ahead). One payload that does not
    // open fails the call.
    Result<std::vector<QueuedPush>> fetch_ready(std::int64_t limit, std::int64_t after_id = 0);
    // How many ready rows have an id at or below `id` (a released record
    // keeps the id it was stored with, below rows sealed after it).
    Result<std::uint64_t> ready_through(std::int64_t id);

    // Deletes delivered rows; rows already gone are skipped.
    Result<void> ack(std::span<const std::int64_t> ids);

    // Moves a row refused for good to the dead letters, keeping the newest
    // kMaxDeadRows of them; a row already gone changes nothing.
    Result<void> move_to_dead(std::int64_t id, std::optional<std::uint16_t> status, std::string_view reason);

    // Milliseconds since the oldest ready row was stored (0 when that lies
    // in the future); none without a ready row.
    Result<std::optional<std::int64_t>> oldest_age_ms();

    Result<std::vector<PushDeadRow>> list_dead(std::int64_t limit, std::int64_t offset);
    // Puts dead letters back at the end of the queue (all when no list is
    // given), each with its first enqueue time and kind.
    Result<std::uint64_t> replay_dead(const std::optional<std::vector<std::int64_t>>& ids);
    // Deletes dead letters (all when no list is given).
    Result<std::uint64_t> purge_dead(const std::optional<std::vector<std::int64_t>>& ids);

    Result<std::optional<std::int64_t>> meta_get(std::string_view key);
    Result<void> meta_set(std::string_view key, std::int64_t value);

    std::uint64_t quota_bytes() const { return quota_bytes_; }
    bool durable() const { return durable_; }
    const secrets::MasterKeyRef& master_key() const { return master_key_; }
    bool block_on_full() const { return block_on_full_.load(std::memory_order_relaxed); }
    // Set by the opener of the durable store from `on_full` before sharing it.
    void set_block_on_full(bool block) { block_on_full_.store(block, std::memory_order_relaxed); }

    PushQueueCounters& counters() { return counters_; }
    const PushQueueCounters& counters() const { return counters_; }
    PushQueueFlowStats& flow_stats() { return flow_stats_; }
    const PushQueueFlowStats& flow_stats() const { return flow_stats_; }

private:
    friend struct PushQueueStore;
    PushQueue(std::shared_ptr<db::Connection> connection, std::uint64_t quota_bytes, bool durable,
              secrets::MasterKeyRef master_key);

    // The payload as it is stored: sealed when the store has a key.
    std::string stored_form(std::string_view payload) const;

    std::uint64_t quota_bytes_;
    secrets::MasterKeyRef master_key_;
    std::shared_ptr<db::Connection> connection_;
    PushQueueCounters counters_;
    PushQueueFlowStats flow_stats_;
    bool durable_;
    std::atomic<bool> block_on_full_{false};
};

struct PushQueueStore {
    // Prepares the tables on a connection the caller opened (pragmas,
    // missing columns of older files, sealing of plain payloads when a key is
    // given), loads the counters and takes the connection over. What a
    // failed step changed in the file stays changed; the next open resumes.
    static Result<std::shared_ptr<PushQueue>> open(std::shared_ptr<db::Connection> connection,
                                                   std::uint64_t quota_bytes, bool durable,
                                                   secrets::MasterKeyRef master_key);
};

// The batch sequence: 1 on a new store, then one more per call. Runs on the
// sealing transaction's held connection.
struct PushMeta {
    static Result<std::int64_t> next_sequence(const db::Lock& db);
};

// Whether push_queue has the column, compared byte for byte.
Result<bool> push_queue_has_column(const db::Lock& db, std::string_view name);

// A stored payload in plain text; a failure reads as a conversion failure of
// the payload column.
Result<std::string> open_push_payload(const secrets::MasterKey* key, std::string stored);

// `max_quota_mb` in bytes, saturating at the largest 64-bit value.
std::uint64_t push_quota_bytes(std::uint64_t max_quota_mb);

// The durable store in `path` with the quota and full-queue policy of
// `connector.push_queue`; a failure names the file and the whole cause.
Result<std::shared_ptr<PushQueue>> open_durable_push_queue(const std::string& path, std::uint64_t max_quota_mb,
                                                           OverflowPolicy on_full, secrets::MasterKeyRef master_key);

// The in-memory store used when the durable queue is off. Cannot fail in
// practice; a failure ends the program.
std::shared_ptr<PushQueue> open_volatile_push_queue();

}  // namespace kelm::sinks::push_queue
