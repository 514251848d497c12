// Replaying many dead letters at once: the letters a bulk request selects,
// oldest first, each replayed after the previous one has answered, then one
// "bulk_replay" audit entry for the whole action.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/dead_letters/replay.hpp"
#include "flow/store/dead_letter_query.hpp"

namespace kelm::pipeline::dead_letters {

struct BulkReplayRequest {
    // The selection, as the API built it from the bulk body (the status
    // defaults to open, the limit to 500).
    store::DeadLetterQuery query;
    ReplayTarget target;
    // The request's `to` as supplied, for the audit entry.
    std::optional<std::string> to;
    // Per record.
    std::chrono::milliseconds wait = kBulkReplayWait;
    store::DeadLetterActor actor;
    store::DeadLetterStore store;
    std::shared_ptr<PipelineExecutor> executor;
    std::shared_ptr<ReplayClaims> claims;
};

// Selects, replays one letter after another (a letter that cannot be
// replayed gives an error entry and the loop goes on) and writes the audit
// entry. Fails only when the selection does (Invalid for an unknown status,
// Internal) or the audit task itself failed; the replays then stay done.
boost::asio::awaitable<std::expected<BulkReplayReply, store::DeadLetterError>> replay_dead_letters(
    BulkReplayRequest request);

// The "bulk_replay" audit entry, without a letter id; a failed write is
// logged. Blocking.
void record_bulk_replay(const store::DeadLetterStore& store, const store::DeadLetterActor& actor,
                        const nlohmann::json& detail);

}  // namespace kelm::pipeline::dead_letters
