// Replaying a dead letter: its record goes back into the running flow, from
// its source or straight into a node, and the caller hears how the flow
// dealt with it within a bounded wait. The letter turns "replayed" when the
// record settles done, whenever that is; a record that fails for good again
// is parked as a new letter that supersedes this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ack.hpp"
#include "engine/dead_letters/replay_claims.hpp"
#include "engine/dead_letters/replay_outcome.hpp"
#include "engine/dead_letters/replay_target.hpp"
#include "engine/executor/executor.hpp"
#include "flow/store/dead_letter_store.hpp"

namespace kelm::pipeline::dead_letters {

// The answer to a replay of a letter that another replay still holds.
inline constexpr std::string_view kBeingReplayedText = "dead letter is being replayed; wait for its outcome";

struct ReplayRequest {
    std::int64_t id = 0;
    ReplayTarget target;
    // How long to wait for the record's verdict, counted from the moment
    // the executor accepted it.
    std::chrono::milliseconds wait = kSingleReplayWait;
    store::DeadLetterActor actor;
    store::DeadLetterStore store;
    std::shared_ptr<PipelineExecutor> executor;
    // Shared by every replay of the process.
    std::shared_ptr<ReplayClaims> claims;
};

// Replays one open letter. Database work runs through the store's hand-off;
// NotFound, Conflict (not open, or being replayed), Invalid (nothing to
// replay, nowhere to replay it) and Internal end it before the record is
// handed over, and change nothing.
boost::asio::awaitable<std::expected<ReplayOutcome, store::DeadLetterError>> replay(ReplayRequest request);

// Writes the outcome of a replayed record on its letter when the record
// settles: done makes an open letter "replayed" (with a "replay_done" audit
// entry), a failure counts the attempt. Failures are logged.
void replay_settled(const store::DeadLetterStore& store, std::int64_t id, const store::DeadLetterActor& actor,
                    core::AckOutcome verdict);

// The bookkeeping after the caller's wait: the error text on a still open
// letter, and the "replay" audit entry. Blocking.
void record_replay_result(const store::DeadLetterStore& store, const store::DeadLetterActor& actor,
                          std::string_view target, std::string_view result, const std::optional<std::string>& error,
                          std::int64_t id, std::uint64_t invocation_id);

}  // namespace kelm::pipeline::dead_letters
