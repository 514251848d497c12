// The flow's schedule sources at run time: one loop per deployed schedule
// source that sleeps until each fire time, submits one record per tick to
// the flow engine and watches how it settled; late ticks are skipped, never
// replayed. The last tick of every schedule is kept on a status board the
// schedules API reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/executor/ack_wait.hpp"
#include "engine/schedule/runner_clock.hpp"
#include "sources/schedule/schedule_source.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::pipeline::schedule {

using ScheduleSpec = sources::schedule::ScheduleSourceSpec;

// The last tick of one schedule.
struct ScheduleStatus {
    // None when nothing was submitted.
    std::optional<std::uint64_t> invocation_id;
    std::string scheduled_for;
    // "pending", "done", "failed", "retry", "skipped" or "not routed".
    std::string result;
    std::optional<std::string> error;
    bool operator==(const ScheduleStatus&) const = default;
};

// Replaces the board's entry of `node_id`; entries are never removed.
void record_schedule_status(const std::string& node_id, ScheduleStatus status);
// The whole board by node id.
std::map<std::string, ScheduleStatus> schedule_statuses();

// The deployed schedule sources, in route order; sources that fail their
// check are left out.
std::vector<ScheduleSpec> collect_schedule_specs(const PipelineExecutor& executor);

struct ScheduleRunnerOptions {
    std::shared_ptr<RunnerClock> clock = system_runner_clock();
    // How long a tick's verdict is waited for.
    std::chrono::milliseconds watch_limit = std::chrono::minutes(5);
};

class ScheduleRunner {
public:
    // How late a tick may fire.
    static constexpr std::chrono::seconds kMaxLateness{60};

    // Run it on a strand (see spawn_schedule_runner): its loops share it, so
    // the runner may abort them. Keeps exactly one loop per deployed schedule source, restarting those a
    // deploy changed; ends, aborting every loop, when the deploy
    // notifications end.
    static boost::asio::awaitable<void> run(std::shared_ptr<PipelineExecutor> executor,
                                            ScheduleRunnerOptions options = {});
    static boost::asio::awaitable<void> schedule_loop(std::shared_ptr<PipelineExecutor> executor, ScheduleSpec spec,
                                                      ScheduleRunnerOptions options);
    // Waits for one submitted tick's verdict (at most `limit`) and records it.
    static boost::asio::awaitable<void> watch_tick(std::string id, std::string label, std::string node_id,
                                                   std::shared_ptr<executor::AckWait> wait, std::uint64_t invocation_id,
                                                   std::chrono::milliseconds limit);
    // The last tick the board holds for a schedule source.
    static std::optional<ScheduleStatus> last_tick(std::string_view node_id);
    // The fire time a loop waits for next: the first after `now`, and after
    // the one it took last, so that a wall clock stepped back while a tick
    // was handed over does not bring that tick round again. None when the
    // schedule never fires again.
    static std::optional<scheduler::ZonedFireTime> next_fire(
        const sources::schedule::CompiledSchedule& timing, std::chrono::system_clock::time_point now,
        std::optional<std::chrono::system_clock::time_point> last_taken);
};

// Starts the runner on a strand of `runtime`, detached.
void spawn_schedule_runner(const boost::asio::any_io_executor& runtime, std::shared_ptr<PipelineExecutor> executor);

}  // namespace kelm::pipeline::schedule
