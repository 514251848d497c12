// The dead-letter queue of pipeline_traces.db on the trace store's one
// connection: parking a failed record (prepared on the caller's thread, the
// insert handed off), the reads of one letter and of the counts, the discard
// of one letter and the audit trail every operator action writes. All
// database work is synchronous; callers run it on the pool for blocking work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "flow/store/dead_letter.hpp"
#include "flow/store/dead_letter_query.hpp"

namespace kelm::db {
class Lock;
}

namespace kelm::secrets {
class MasterKey;
}

namespace kelm::pipeline::store {

class TraceStore;

// What a writer hands over when a node ended a record with a permanent
// failure.
struct NewDeadLetter {
    // The letter the failed record was a replay of.
    std::optional<std::int64_t> replay_of;
    std::string source;
    std::string machine_id;
    // The failure message.
    std::string error;
    // The node that failed.
    std::string node_id;
    // The match key of the source node the record came through.
    std::string pipeline;
    // The record as the failing node received it.
    nlohmann::json value;
    // The record as the source delivered it.
    std::optional<nlohmann::json> origin;
    // When the frame was received.
    core::Instant frame_ts;
};

// The bound values of one insert: documents in stored (and, with a key,
// sealed) form, the error masked.
struct PreparedDeadLetter {
    std::string source;
    std::string machine_id;
    std::string frame_ts;
    std::string error;
    std::string value_json;
    std::string node_id;
    std::string pipeline;
    std::optional<std::string> origin_json;
    std::optional<std::int64_t> replay_of;
    bool operator==(const PreparedDeadLetter&) const = default;
};

// Why a letter was not parked. QueueFull: the queue holds its cap of open
// letters, which are never evicted for a new one; the caller keeps the record
// (settles it for a retry) and raises an alert.
struct DeadLetterWriteError {
    enum class Kind { QueueFull, Failed };
    Kind kind = Kind::Failed;
    std::string message;
    bool operator==(const DeadLetterWriteError&) const = default;
};

// The new letter's id, or why there is none.
using DeadLetterWriteResult = std::expected<std::int64_t, DeadLetterWriteError>;
using DeadLetterWriteDone = std::function<void(const DeadLetterWriteResult&)>;

using DeadLetterResult = std::expected<DeadLetter, DeadLetterError>;

class DeadLetterStore {
public:
    explicit DeadLetterStore(std::shared_ptr<TraceStore> store);

    // The row of a new letter, as write prepares it.
    static PreparedDeadLetter prepare(const NewDeadLetter& letter, const secrets::MasterKey* key);

    // Prepares the row here and hands the insert off; `done`, when given,
    // hears the outcome on the thread that ran the insert.
    void write(const NewDeadLetter& letter, DeadLetterWriteDone done = {}) const;

    // Under the held connection, as one transaction: refuses the letter when
    // the queue already holds its cap of open letters (the one it supersedes
    // not counted), else inserts it, supersedes the letter it replays when
    // that is still open, and trims the oldest resolved letters over the cap.
    // Failures are logged as "dead-letter insert failed ({}:{}): {}".
    static DeadLetterWriteResult insert(const db::Lock& db, const PreparedDeadLetter& row);

    // Discards an open letter in one transaction with its "discard" audit
    // entry; the letter after, without its documents.
    DeadLetterResult discard(const DeadLetterActor& actor, std::int64_t id,
                             const std::optional<std::string>& reason) const;

    // Appends one audit entry and drops those beyond the newest 100,000.
    static Result<void> append_audit(const db::Lock& db, const secrets::MasterKey* key, const DeadLetterActor& actor,
                                     std::string_view action, std::optional<std::int64_t> dead_letter_id,
                                     const nlohmann::json& detail);

    // Counts over the whole queue; all zeros when the query fails.
    DeadLetterCounts count_by_status() const;

    // One letter under a connection the caller holds.
    static DeadLetterResult get(const db::Lock& db, const secrets::MasterKey* key, std::int64_t id,
                                bool include_values);
    // One letter with its documents, taking the connection for the call.
    DeadLetterResult get_locked(std::int64_t id) const;

    // The letters a query selects, a page at a time.
    std::expected<std::vector<DeadLetter>, DeadLetterError> list(const DeadLetterQuery& query,
                                                                 bool include_values) const;
    // How many letters the query selects, paging ignored.
    std::expected<std::int64_t, DeadLetterError> count(const DeadLetterQuery& query) const;
    // The audit trail, newest first, of one letter or of all; empty when it
    // cannot be read. The limit is made 1..1000.
    std::vector<DeadLetterAuditEntry> audit_trail(std::optional<std::int64_t> dead_letter_id,
                                                  std::uint64_t limit) const;

    // Stores an operator's correction of the value and/or the origin (each a
    // JSON object) with its "edit" audit entry; the letter after, with its
    // documents.
    DeadLetterResult edit(const DeadLetterActor& actor, std::int64_t id, const std::optional<nlohmann::json>& value,
                          const std::optional<nlohmann::json>& origin) const;

    // The ids a bulk action acts on, oldest first: open letters unless the
    // query names a status, at most 500.
    std::expected<std::vector<std::int64_t>, DeadLetterError> bulk_action(DeadLetterQuery query) const;

    struct BulkDiscard {
        std::int64_t discarded = 0;
        std::vector<std::pair<std::int64_t, DeadLetterError>> errors;
    };
    // Discards each letter in turn, each with its own entry, then writes the
    // "bulk_discard" entry.
    BulkDiscard bulk_discard(const DeadLetterActor& actor, const std::vector<std::int64_t>& ids,
                             const std::optional<std::string>& reason) const;

    TraceStore& trace_store() const { return *store_; }

private:
    std::shared_ptr<TraceStore> store_;
};

// Writes one audit entry, logging a failure ("dead-letter audit write failed:
// {}") instead of returning it: the action stands either way.
void record_dead_letter_audit(const DeadLetterStore& store, const DeadLetterActor& actor, std::string_view action,
                              std::optional<std::int64_t> dead_letter_id, const nlohmann::json& detail);

}  // namespace kelm::pipeline::store
