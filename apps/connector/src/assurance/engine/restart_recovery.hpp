// The waits a stop cut short: every job the job log still holds "pending" is
// armed again for the time it had left, or closed unverified as "lost".
#pragma once

#include <cstddef>
#include <cstdint>

#include "assurance/engine/assurance_engine.hpp"
#include "core/instant.hpp"

namespace kelm::assurance {

// The oldest this many pending jobs are handled per start.
inline constexpr std::int64_t kMaxRecoveredJobs = 10000;

// Runs on the caller's thread; how many waits were re-armed. `wall_now`:
// the wall clock the stored deadlines are read against.
std::size_t recover_pending(AssuranceEngine& engine, Clock::time_point start, const core::Instant& wall_now);

}  // namespace kelm::assurance
