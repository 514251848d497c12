// pipeline_traces.db: the file that keeps the engine's sampled traces, the
// dead-letter queue and the queue's audit trail across restarts. This header
// holds what every reader and writer of the file shares: its seal labels,
// caps, timestamp form, the opening (with the upgrade of older files) and the
// retention deletes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/instant.hpp"

namespace kelm::db {
class Connection;
class Lock;
}  // namespace kelm::db

namespace kelm::secrets {
class MasterKey;
}

namespace kelm::pipeline::store {

// A sealed document opens only under the label of the column it was written
// for: the table and column joined by a dot.
inline constexpr std::string_view kEntriesLabel = "pipeline_traces.entries_json";
inline constexpr std::string_view kValueLabel = "pipeline_dead_letters.value_json";
inline constexpr std::string_view kOriginLabel = "pipeline_dead_letters.origin_json";
inline constexpr std::string_view kEditedValueLabel = "pipeline_dead_letters.edited_value_json";
inline constexpr std::string_view kEditedOriginLabel = "pipeline_dead_letters.edited_origin_json";
inline constexpr std::string_view kAuditDetailLabel = "pipeline_dead_letter_audit.detail_json";

// Letters kept in the queue; resolved ones make room first.
inline constexpr std::int64_t kDeadLetterCap = 10000;
// Audit entries kept, the newest.
inline constexpr std::int64_t kAuditCap = 100000;
// A trace lives one day, a resolved letter 30 days.
inline constexpr std::chrono::seconds kTraceMaxAge{86400};
inline constexpr std::chrono::seconds kResolvedLetterMaxAge{2592000};

// Every timestamp of the file: RFC 3339 UTC with "+00:00" and the shortest
// exact fraction, so that comparing texts orders times.
std::string table_timestamp(const core::Instant& t);

// Opens (creating) the file, creates what is missing, adds the columns older
// files lack, and seals what is still plain when a key is given; without a
// key a column already holding sealed values fails the opening.
Result<std::shared_ptr<db::Connection>> open_trace_db(const std::string& path, const secrets::MasterKey* key);

// The retention deletes at `now` under a held connection: traces older than
// a day, then resolved letters older than 30 days (by resolved_at, else ts).
// Returns the rows removed by both; a failing first delete skips the second.
Result<std::int64_t> prune_trace_db(const db::Lock& db, const core::Instant& now);

}  // namespace kelm::pipeline::store
