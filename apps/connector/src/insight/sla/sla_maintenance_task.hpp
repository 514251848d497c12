// The task that keeps insight.db current: on every tick it flushes, rolls
// up and trims the store (`InsightStore::maintain`) and, every
// evaluate_secs, runs the SLA evaluation, as one step on the pool for
// blocking work. The evaluation and the dispatch of its alerts are slots
// start-up fills; without them a due step only maintains.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/alert.hpp"
#include "core/error.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

// Open incidents by (flow id, metric) with their ids; lent to each step.
struct SlaTaskState {
    std::map<std::pair<std::string, std::string>, std::int64_t> open;
    bool loaded = false;
};

struct SlaStepResult {
    SlaTaskState state;
    std::optional<Error> maintenance;
    std::optional<Error> evaluation;
    std::vector<core::Alert> alerts;
};

// What an evaluation prepared, also when it stopped at an error.
struct SlaEvaluation {
    std::vector<core::Alert> alerts;
    std::optional<Error> error;
};

// The SLA evaluation of a due step: judges the targets, opens and closes
// incidents through `state` and returns the alerts it raised.
using SlaEvaluate = std::function<SlaEvaluation(InsightStore& store, std::int64_t now_ms, SlaTaskState& state)>;

// One step: maintain, then, when due, the evaluation (also after a failed
// maintenance).
SlaStepResult sla_step(InsightStore& store, std::int64_t now_ms, bool due, SlaTaskState state,
                       const SlaEvaluate& evaluate);

// due = now - last >= period - 500 ms.
bool sla_evaluation_due(std::int64_t now_ms, std::int64_t last_eval_ms, std::int64_t eval_period_ms);

// The first tick at once, then one period after the previous tick; a late
// tick brings no catch-up ticks. False once the timer is cancelled.
class SlaTicker {
public:
    SlaTicker(boost::asio::any_io_executor executor, std::chrono::milliseconds period);
    boost::asio::awaitable<bool> wait();

private:
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    bool first_ = true;
    std::chrono::steady_clock::time_point next_;
};

struct SlaTaskParts {
    std::shared_ptr<InsightStore> store;
    boost::asio::any_io_executor blocking;
    // Defaults: a ticker of max(flush_secs, 1) s on the caller's executor,
    // the system clock.
    std::function<boost::asio::awaitable<bool>()> next_tick;
    std::function<std::int64_t()> wall_ms;
    SlaEvaluate evaluate;
    std::function<void(core::Alert)> dispatch;
};

boost::asio::awaitable<void> sla_maintenance_task(SlaTaskParts parts);

}  // namespace kelm::insight
