// Handing one decided approval back to its approve node: count the attempt,
// rebuild the record from the row, resubmit it through the engine's door
// with the approval as its resume marker, and record what the flow made of
// it once its acknowledgement settles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ack.hpp"
#include "flow/approvals/approval_store.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
struct ResubmitError;
}  // namespace kelm::pipeline

namespace kelm::finance {

// The outcome of one hand-over and the message stored with it.
struct TrackedOutcome {
    pipeline::approvals::ResumeOutcome outcome = pipeline::approvals::ResumeOutcome::Done;
    std::string message;
    bool operator==(const TrackedOutcome&) const = default;
};

// A rejected or timed-out record failing is its expected end.
TrackedOutcome resume_outcome_of(core::AckOutcome outcome, const std::optional<std::string>& error, bool approved);

// The text stored for a refused resubmission.
std::string resubmit_refusal_text(const pipeline::ResubmitError& error);

// True when the executor took the record (its outcome is then tracked by a
// task of its own); false otherwise, with the reason on the approval where
// it can be stored. Also false, with nothing counted, while another call
// is handing the same approval back. `blocking`: where store work runs.
boost::asio::awaitable<bool> resume_approval(std::shared_ptr<pipeline::approvals::ApprovalStore> store,
                                             std::shared_ptr<pipeline::PipelineExecutor> executor, std::int64_t id,
                                             std::uint32_t max_attempts, boost::asio::any_io_executor blocking);

// Waits, at most `limit`, until every outcome task of the process has ended
// and written what it tracked: from then on none posts to the blocking pool.
// Call it once the engine is shut down (which settles every record still in
// it) and while the runtime still runs. False when some did not end in time.
bool wait_for_resume_outcomes(std::chrono::milliseconds limit);

}  // namespace kelm::finance
