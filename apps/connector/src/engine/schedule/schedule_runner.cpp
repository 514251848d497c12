/*
 * Drives cron schedules from deploy to recorded outcome. A runner coroutine compares the live
 * flow's schedules with the loops it holds at each sync, aborting and spawning loops to match. A
 * loop picks a fire time, sleeps to it, submits a record and hands the acknowledgement to a
 * detached watcher. The runner, its loops and their watchers share one strand, while the status
 * board is process-wide and guarded by a mutex because readers may call from other threads. A
 * tick's pending entry must be on the board before its watcher starts, since the watcher updates
 * an entry only if the invocation id matches.
 */
#include "engine/schedule/schedule_runner.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ack.hpp"
#include "core/json_value.hpp"
#include "core/module_logger.hpp"
#include "engine/executor/executor.hpp"
#include "flow/records/frame.hpp"
#include "scheduler/cron_upcoming.hpp"

namespace kelm::pipeline::schedule {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Board {
    std::mutex mu;
    std::map<std::string, ScheduleStatus> entries;
};

// A function-local static is built on first use, and its initialisation is thread-safe. All
// runners in the process write to this one board, so node ids must differ between flows that
// should not overwrite each other.
Board& board() {
    static Board instance;
    return instance;
}

// Decides whether a deploy leaves a running loop alone. A field missing from this comparison could
// change in a deploy without the old loop being replaced, so a new spec field that affects ticks
// belongs here too.
bool same_spec(const ScheduleSpec& a, const ScheduleSpec& b) {
    return a.node_id == b.node_id && a.schedule_id == b.schedule_id && a.cron == b.cron && a.timezone == b.timezone &&
           core::json_equal(a.payload, b.payload);
}

std::string_view refusal_reason(ExecutorError error) {
    return error == ExecutorError::ShutDown ? "pipeline executor is shut down"
                                            : "no deployed source matches this schedule (redeploy in progress?)";
}

// The spec is kept beside the handle as the baseline that the next deploy's spec is compared with.
struct RunningLoop {
    ScheduleSpec spec;
    LoopHandle handle;
};

}  // namespace

void record_schedule_status(const std::string& node_id, ScheduleStatus status) {
    std::lock_guard lock(board().mu);
    board().entries.insert_or_assign(node_id, std::move(status));
}

namespace {

// A watcher's verdict replaces only its own tick's entry: a later tick the
// loop recorded meanwhile (pending, skipped, not routed) is the newer one.
void record_watched_tick(const std::string& node_id, ScheduleStatus status) {
    std::lock_guard lock(board().mu);
    const auto it = board().entries.find(node_id);
    // The invocation id ties the verdict to its entry. If tick 7 settles after a skipped tick was
    // recorded, the entry holds no id, which differs from 7, and the verdict is dropped.
    if (it == board().entries.end() || it->second.invocation_id != status.invocation_id) return;
    it->second = std::move(status);
}

}  // namespace

std::map<std::string, ScheduleStatus> schedule_statuses() {
    std::lock_guard lock(board().mu);
    // The copy is made while the lock is held, so callers get a consistent snapshot and can read
    // it without the mutex.
    return board().entries;
}

std::optional<ScheduleStatus> ScheduleRunner::last_tick(std::string_view node_id) {
    std::lock_guard lock(board().mu);
    const auto it = board().entries.find(std::string(node_id));
    if (it == board().entries.end()) return std::nullopt;
    return it->second;
}

std::vector<ScheduleSpec> collect_schedule_specs(const PipelineExecutor& executor) {
    // Holding the shared pointer keeps this one snapshot alive for the whole walk, so routes and
    // nodes come from the same deploy even if another one lands meanwhile.
    const std::shared_ptr<const executor::LiveFlow> live = executor.flow_state().live();
    std::vector<ScheduleSpec> specs;
    if (!live->flow) return specs;
    for (const auto& [key, node_id] : live->route_summary) {
        if (!key.starts_with("schedule:")) continue;
        const auto node = std::find_if(live->flow->nodes.begin(), live->flow->nodes.end(),
                                       [&](const auto& n) { return n.id == node_id; });
        if (node == live->flow->nodes.end()) continue;
        auto spec = sources::schedule::check_schedule_source(*node, key);
        if (spec) specs.push_back(std::move(*spec));
    }
    return specs;
}

asio::awaitable<void> ScheduleRunner::run(std::shared_ptr<PipelineExecutor> executor, ScheduleRunnerOptions options) {
    const auto strand = co_await asio::this_coro::executor;
    std::map<std::string, RunningLoop> running;
    auto sync = [&] {
        std::map<std::string, ScheduleSpec> desired;
        // Keyed by node id: if two routes name the same node, the later one in route order wins
        // and a single loop is started.
        for (auto& spec : collect_schedule_specs(*executor)) desired.insert_or_assign(spec.node_id, std::move(spec));
        for (auto it = running.begin(); it != running.end();) {
            const auto want = desired.find(it->first);
            if (want != desired.end() && same_spec(want->second, it->second.spec)) {
                // Taking unchanged schedules out of the wanted set leaves in it just the new and
                // changed ones, which the second pass starts.
                desired.erase(want);
                ++it;
                continue;
            }
            // A changed schedule is stopped here and started again below, so the old loop is
            // aborted before its replacement is spawned. Dropping the handle right after is fine
            // because the task's completion handler also owns the signal.
            it->second.handle.abort();
            core::module_logger("kelm_loom::pipeline::schedule")
                ->info("schedule '{}' stopped", it->second.spec.schedule_id);
            it = running.erase(it);
        }
        for (auto& [node_id, spec] : desired) {
            core::module_logger("kelm_loom::pipeline::schedule")
                ->info("schedule '{}' running: '{}' ({}); missed ticks while down are not replayed", spec.schedule_id,
                       spec.cron, spec.timezone);
            // The coroutine takes the spec by value, so its copy is made here, before the next
            // statement moves the original into the map.
            LoopHandle handle = LoopHandle::spawn(strand, schedule_loop(executor, spec, options));
            running.insert_or_assign(node_id, RunningLoop{std::move(spec), std::move(handle)});
        }
    };
    // The callback refers to locals of this coroutine, which stay valid because the frame is
    // suspended here until the channel closes.
    co_await follow_deploys(executor->flow_state().deploy_notifications(), sync);
    for (auto& [node_id, loop] : running) loop.handle.abort();
}

std::optional<scheduler::ZonedFireTime> ScheduleRunner::next_fire(
    const sources::schedule::CompiledSchedule& timing, std::chrono::system_clock::time_point now,
    std::optional<std::chrono::system_clock::time_point> last_taken) {
    // With the last tick at 00:01:00 and the clock stepped back to 00:00:57, the search starts
    // from 00:01:00, so a minutely schedule gets 00:02:00 rather than 00:01:00 again.
    const auto after = last_taken ? std::max(now, *last_taken) : now;
    auto upcoming = scheduler::cron_upcoming(timing.expr, timing.zone, after, 1);
    if (upcoming.empty()) return std::nullopt;
    return upcoming.front();
}

asio::awaitable<void> ScheduleRunner::schedule_loop(std::shared_ptr<PipelineExecutor> executor, ScheduleSpec spec,
                                                    ScheduleRunnerOptions options) {
    const auto strand = co_await asio::this_coro::executor;
    RunnerClock& clock = *options.clock;
    const std::string& id = spec.schedule_id;
    auto timing = sources::schedule::parse_time_zone(spec);
    // Bad timing ends the loop before its first tick, so the reason goes to the log and nothing is
    // written to the board.
    if (!timing) {
        core::module_logger("kelm_loom::pipeline::schedule")->error("schedule '{}': {}", id, timing.error().message);
        co_return;
    }
    std::optional<std::chrono::system_clock::time_point> last_taken;
    while (true) {
        const auto next = next_fire(*timing, clock.now(), last_taken);
        if (!next) {
            core::module_logger("kelm_loom::pipeline::schedule")
                ->warn("schedule '{}': no upcoming fire time; stopping", id);
            co_return;
        }
        const scheduler::ZonedFireTime fire = *next;
        // Marked as taken before the sleep and the submit, so a tick that ends up skipped or
        // refused also counts and is not picked again.
        last_taken = fire.instant;
        co_await sleep_until(clock, fire.instant);
        nlohmann::json record = sources::schedule::schedule_record(spec, fire);
        const std::string label = record["_schedule"]["scheduled_for"].get<std::string>();
        // The clock is read again after the sleep, because the wake-up may come long after the
        // instant. The comparison is strict: 60 s late still fires, 60.5 s does not and is
        // reported as 60 whole seconds.
        const auto lateness = clock.now() - fire.instant;
        if (lateness > kMaxLateness) {
            const auto late_secs = std::chrono::floor<std::chrono::seconds>(lateness).count();
            core::module_logger("kelm_loom::pipeline::schedule")
                ->warn(
                    "schedule '{}': tick for {} missed by {}s (host suspended, clock stepped or connector busy); not "
                    "replayed",
                    id, label, late_secs);
            record_schedule_status(
                spec.node_id,
                ScheduleStatus{.scheduled_for = label,
                               .result = "skipped",
                               .error = fmt::format("missed by {}s; missed ticks are not replayed", late_secs)});
            // The next round searches from the current time, which jumps over the other missed
            // ticks. Waking at 00:07:00.5 for the 00:04:00 tick, a minutely schedule goes on with
            // 00:08:00.
            continue;
        }
        auto [ack, receiver] = core::Ack::create();
        // Built before the frame takes the acknowledgement by move, and before the submit, so the
        // receiving end is already in place however early the verdict comes.
        auto wait = std::make_shared<executor::AckWait>(ack, std::move(receiver));
        records::Frame frame = records::Frame::make(std::move(record), "schedule", id);
        frame.ack = std::move(ack);
        // The loop looks for its next fire time only once this completes, so a slow hand-over can
        // make the following tick late.
        auto submitted = co_await executor->submit(std::move(frame));
        if (!submitted) {
            const std::string_view reason = refusal_reason(submitted.error());
            core::module_logger("kelm_loom::pipeline::schedule")
                ->error("schedule '{}' tick {} not delivered: {}", id, label, reason);
            record_schedule_status(
                spec.node_id,
                ScheduleStatus{.scheduled_for = label, .result = "not routed", .error = std::string(reason)});
            continue;
        }
        // Recorded before the watcher is spawned: without this entry and its id, the watcher's
        // verdict would find nothing to match and be discarded.
        record_schedule_status(
            spec.node_id, ScheduleStatus{.invocation_id = *submitted, .scheduled_for = label, .result = "pending"});
        // The watcher outlives an abort of this loop: it records its tick's outcome on its own.
        asio::co_spawn(strand, watch_tick(id, label, spec.node_id, std::move(wait), *submitted, options.watch_limit),
                       asio::detached);
    }
}

// The strings are taken by value since this task runs detached and may still need them after the
// loop that spawned it has gone.
asio::awaitable<void> ScheduleRunner::watch_tick(std::string id, std::string label, std::string node_id,
                                                 std::shared_ptr<executor::AckWait> wait, std::uint64_t invocation_id,
                                                 std::chrono::milliseconds limit) {
    // An empty result means the limit passed without a verdict. The tick then stays pending on the
    // board, now with an error text, and this watcher does not look again.
    const std::optional<core::AckVerdict> verdict = co_await wait->wait(limit);
    ScheduleStatus status{.invocation_id = invocation_id, .scheduled_for = label};
    if (!verdict) {
        status.result = "pending";
        status.error = "still running after 5 min";
    } else {
        status.result = std::string(core::ack_outcome_as_str(verdict->outcome));
        if (verdict->outcome != core::AckOutcome::Done) status.error = verdict->error;
    }
    if (status.error)
        core::module_logger("kelm_loom::pipeline::schedule")
            ->warn("schedule '{}' tick {}: {}: {}", id, label, status.result, *status.error);
    else
        core::module_logger("kelm_loom::pipeline::schedule")
            ->info("schedule '{}' tick {}: {}", id, label, status.result);
    record_watched_tick(node_id, std::move(status));
}

void spawn_schedule_runner(const asio::any_io_executor& runtime, std::shared_ptr<PipelineExecutor> executor) {
    // The strand serialises the runner with the loops and watchers started on the same executor,
    // so an abort from the runner runs inline and cannot overlap a loop step.
    asio::co_spawn(asio::make_strand(runtime), ScheduleRunner::run(std::move(executor)), asio::detached);
}

}  // namespace kelm::pipeline::schedule
