// The ordered shutdown's steps, in order, each bounded by what is left of
// the budget. Every bounded wait looks at its work before its deadline, so
// work already done counts as done even once the budget is spent.
#include "startup/shutdown_all.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "engine/executor/executor.hpp"
#include "flow/store/trace_store.hpp"
#include "scheduler/scheduler.hpp"
#include "sources/runtime/connector.hpp"
#include "startup/logging.hpp"

namespace kelm::startup {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTracePoll = 5ms;

bool ready_by(std::future<void>& work, Clock::time_point deadline) {
    if (work.wait_for(0s) == std::future_status::ready) return true;
    return work.wait_until(deadline) == std::future_status::ready;
}

bool ended_by(PushWorker& task, Clock::time_point deadline) {
    return task.finished() || task.wait_until(deadline);
}

class Budget {
public:
    explicit Budget(std::chrono::nanoseconds whole) : start_(Clock::now()), whole_(whole) {}
    Clock::time_point start() const { return start_; }
    std::chrono::nanoseconds whole() const { return whole_; }
    std::chrono::nanoseconds elapsed() const { return Clock::now() - start_; }
    std::chrono::nanoseconds remaining() const { return std::max(whole_ - elapsed(), std::chrono::nanoseconds(0)); }

private:
    Clock::time_point start_;
    std::chrono::nanoseconds whole_;
};

void abort_cron_jobs(scheduler::Scheduler* cron) {
    if (!cron) return;
    auto log = core::module_logger("kelm_loom::scheduler");
    for (const auto& name : cron->clear()) log->debug("cron aborted on shutdown: {}", name);
}

void wait_for_trace_writes(const pipeline::store::TraceStore& traces, std::chrono::nanoseconds limit) {
    const auto end = Clock::now() + limit;
    while (traces.in_flight() > 0 && Clock::now() < end) std::this_thread::sleep_for(kTracePoll);
}

void run_blocking(const BlockingRun& blocking, const std::function<void()>& work) {
    if (!blocking) {
        work();
        return;
    }
    // A job the pool drops unrun breaks the promise, which ends the wait too.
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    blocking([&work, ran] {
        work();
        ran->set_value();
    });
    done.wait();
}

bool drain_engine(pipeline::PipelineExecutor& executor, const ShutdownParts& parts, const ShutdownBounds& bounds,
                  const Budget& budget) {
    const auto bound = drain_bound(budget.whole(), budget.elapsed());
    const auto deadline = Clock::now() + bound;
    bool drained = true;
    for (const auto& lane : executor.close())
        if (!lane.wait_until(deadline)) drained = false;
    if (!drained) {
        const auto abandoned = executor.stats().queue_depth.load();
        core::module_logger("kelm_loom::pipeline::executor")->warn("{}", drain_exceeded_text(bound, abandoned));
    } else if (const auto& traces = executor.trace_store()) {
        wait_for_trace_writes(*traces, bounds.trace_writes);
    }
    if (parts.save_draft) run_blocking(parts.blocking, parts.save_draft);
    return drained;
}

bool flush_sinks(const ShutdownSinks& sinks, const Budget& budget) {
    std::vector<std::future<void>> flushes;
    for (const auto& flush : sinks)
        if (flush) flushes.push_back(flush());
    if (flushes.empty()) return true;
    const auto deadline = Clock::now() + budget.remaining();
    bool flushed = true;
    for (auto& flush : flushes)
        if (!ready_by(flush, deadline)) flushed = false;
    if (!flushed) {
        core::module_logger("kelm_loom::connector")->warn("sink flush did not finish before the shutdown deadline");
        // The unfinished are dropped, not waited for; but a future of
        // std::async joins its thread when it goes, so the ones left go to a
        // thread of their own.
        std::thread([left = std::move(flushes)] {}).detach();
    }
    return flushed;
}

void secure_push_queue(PushShutdown& push, const Budget& budget) {
    const auto remaining = budget.remaining();
    const auto step_deadline = Clock::now() + remaining;
    if (push.begin_shutdown()) return;
    auto log = core::module_logger("kelm_loom::pusher");
    const auto push_deadline = Clock::now() + remaining;

    std::promise<void> reply;
    auto answer = reply.get_future();
    // A statement of its own: the argument may live until the end of the
    // full expression, and a reply dropped unanswered must count by then.
    const bool sent = push.send_persist_in_flight(std::move(reply), step_deadline);
    if (sent && !ready_by(answer, push_deadline)) log->warn("push shutdown: timed out persisting in-flight records");

    push.raise_stop();
    if (auto workers = push.take_workers()) {
        if (workers->sender_task && !ended_by(*workers->sender_task, push_deadline)) {
            workers->sender_task->abort();
            const auto rows = push.queued_rows();
            log->warn("push shutdown: deadline reached with {} row(s) still queued ({})",
                      std::max<std::int64_t>(rows[0] + rows[1], 0),
                      push.durable() ? "kept on disk for the next start" : "volatile queue — lost");
        }
        if (workers->queue_task) workers->queue_task->abort();
    }
}

}  // namespace

std::chrono::nanoseconds drain_bound(std::chrono::nanoseconds budget, std::chrono::nanoseconds elapsed) {
    const auto remaining = std::max(budget - elapsed, std::chrono::nanoseconds(0));
    return std::min(remaining, budget / 2);
}

std::string drain_exceeded_text(std::chrono::nanoseconds bound, std::uint64_t abandoned) {
    return fmt::format("pipeline executor: shutdown drain exceeded {}s; {} frame(s) abandoned",
                       std::chrono::duration_cast<std::chrono::seconds>(bound).count(), abandoned);
}

std::string format_elapsed(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const auto& u : units) {
        if (ns < u.size && u.size != 1) continue;
        const std::uint64_t whole = ns / u.size;
        if (u.digits == 0) return fmt::format("{}{}", whole, u.name);
        std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        return frac.empty() ? fmt::format("{}{}", whole, u.name) : fmt::format("{}.{}{}", whole, frac, u.name);
    }
    return "0ns";
}

ShutdownEnd shutdown_all(ShutdownParts parts, const ShutdownBounds& bounds) {
    const Budget budget(bounds.budget);
    abort_cron_jobs(parts.scheduler.get());
    // The flow's timed sources go with the cron jobs: the end of the deploy
    // notifications ends the schedule runner and the pollers, which abort
    // their loops before the engine stops taking records.
    if (parts.executor) parts.executor->flow_state().deploy_notifications().close();
    if (parts.connector) parts.connector->shutdown(bounds.adapter_stop_ms);
    ShutdownEnd end;
    end.drained = !parts.executor || drain_engine(*parts.executor, parts, bounds, budget);
    end.sinks_flushed = flush_sinks(parts.sinks, budget);
    if (parts.push) secure_push_queue(*parts.push, budget);
    core::module_logger("kelm_loom::connector")
        ->info("Connector stopped ({})", format_elapsed(Clock::now() - budget.start()));
    return end;
}

}  // namespace kelm::startup
