// The approvals worker of the active instance: after each pause it times
// out due approvals, hands queued resumes back into the flow, raises the
// escalation alerts of approvals still waiting and runs the daily case
// digest step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/alert.hpp"
#include "finance/finance_settings.hpp"
#include "flow/approvals/approval_store.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::finance {

struct WorkerParts {
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    // Where store work runs.
    boost::asio::any_io_executor blocking;
    // The finance settings as they stand at the start of a tick.
    std::function<FinanceConfig()> settings;
    // The store of each tick; the process-wide one when unset.
    std::function<std::shared_ptr<pipeline::approvals::ApprovalStore>()> store;
    // Where escalation alerts go, called on the pool for blocking work and
    // waited for; straight to the alert channels when unset.
    std::function<void(core::Alert)> alert;
    // The daily case digest step; none until the case store exists.
    std::function<boost::asio::awaitable<void>(const FinanceConfig&)> digest;
};

// The escalation alert of one approval due for it.
core::Alert escalation_alert(const pipeline::approvals::ApprovalRow& row);

class ApprovalsWorker {
public:
    explicit ApprovalsWorker(WorkerParts parts);

    // One tick without its pause; `monotonic` dates the hand-overs.
    boost::asio::awaitable<void> tick(std::chrono::steady_clock::time_point monotonic);

private:
    WorkerParts parts_;
    // The worker's own hand-overs, not offered again within a minute while
    // the lane has not reached the node yet.
    std::unordered_map<std::int64_t, std::chrono::steady_clock::time_point> handed_over_;
};

// Loops for ever: pause `sweep_secs` (at least 1 s), then one tick.
boost::asio::awaitable<void> run_finance_worker(WorkerParts parts);

// Starts the worker on `runtime`, keeping its handle in the process-wide
// slot; a worker started earlier is stopped.
void spawn_finance_worker(boost::asio::any_io_executor runtime, WorkerParts parts);

// Stops the worker in the slot and waits, at most `limit`, until it has
// ended: from then on it posts nothing to its blocking pool, which the
// shutdown is about to join. The runtime must still run. False when it did
// not end in time; true as well when no worker was running.
bool stop_finance_worker(std::chrono::milliseconds limit);

}  // namespace kelm::finance
