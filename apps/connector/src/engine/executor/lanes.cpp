/*
 * Moves jobs from senders to one lane task through a bounded queue and runs them one at a time. A
 * push goes straight to a waiting receiver, into the buffer, or into the waiters; each pop lets
 * the oldest waiter into the slot it frees. One mutex guards all queue state, and wakes and
 * completions are called only after it is released. Dropping the last sender closes the queue, so
 * the task drains it and ends; the task's own end abandons the queue, which refuses every later or
 * waiting send. Each job looks up its pipeline again when it runs, and a run that throws ends that
 * job, not the lane.
 */
#include "engine/executor/lanes.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "engine/executor/executor_shared.hpp"
#include "engine/executor/pipeline_failure.hpp"

namespace kelm::pipeline::executor {

namespace asio = boost::asio;

namespace {

// A completion that resumes its coroutine on the coroutine's own executor,
// never inline on the thread that completes it (which may hold the queue).
template <typename Arg, typename Handler>
std::move_only_function<void(Arg)> resume_later(Handler handler) {
    return [h = std::move(handler)](Arg arg) mutable {
        // Read first: the posted lambda moves the handler out of h, after which its executor could
        // no longer be asked for. That move also makes the completion good for one call only.
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), arg = std::move(arg)]() mutable { std::move(h)(std::move(arg)); });
    };
}

}  // namespace

// ---- LaneQueue ----

LaneQueue::Push LaneQueue::try_push_locked(LaneJob& job, Wake& wake) {
    // The caller holds mu_. The job is moved from only when the answer is taken; for the other
    // answers the caller still owns it and must pass it on, queue it as a waiter or let it drop.
    if (abandoned_ || closed_) return Push::refused;
    if (receiver_) {
        // receive() registers only while the buffer is empty, so a direct handover overtakes
        // nothing. Clearing the slot keeps a second sender from waking the same receiver.
        wake = std::move(receiver_);
        receiver_ = nullptr;
        return Push::to_receiver;
    }
    // Behind waiting senders even when a slot is free: arrival order holds.
    if (waiters_.empty() && buffer_.size() < capacity_) {
        buffer_.push_back(std::move(job));
        return Push::taken;
    }
    return Push::full;
}

// Needs mu_ held and a buffer that is not empty. With capacity 2, A and B buffered and C waiting,
// it returns A and leaves B and C, so the buffer stays full while anyone waits. The caller must
// call `admitted` with true once it has unlocked.
LaneJob LaneQueue::pop_locked(std::move_only_function<void(bool)>& admitted) {
    LaneJob job = std::move(buffer_.front());
    buffer_.pop_front();
    if (!waiters_.empty()) {
        buffer_.push_back(std::move(waiters_.front().job));
        admitted = std::move(waiters_.front().done);
        waiters_.pop_front();
    }
    return job;
}

// The first attempt finishes without suspending when there is room; on full the job is untouched
// and goes on to the second.
asio::awaitable<bool> LaneQueue::send(LaneJob job) {
    Wake wake;
    Push pushed;
    {
        std::lock_guard lock(mu_);
        pushed = try_push_locked(job, wake);
    }
    if (pushed == Push::to_receiver) wake(std::move(job));
    if (pushed != Push::full) co_return pushed != Push::refused;

    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, &job](auto handler) {
            auto done = resume_later<bool>(std::move(handler));
            Wake wake_now;
            std::unique_lock lock(mu_);
            // Tried again because the lock was let go in between: a receiver may have registered
            // or the queue may have ended. Queuing as a waiter regardless could leave sender and
            // receiver each waiting for the other.
            const Push again = try_push_locked(job, wake_now);
            if (again == Push::full) {
                waiters_.push_back(Waiter{std::move(job), std::move(done)});
                return;
            }
            lock.unlock();
            if (again == Push::to_receiver) wake_now(std::move(job));
            done(again != Push::refused);
        },
        asio::use_awaitable);
}

bool LaneQueue::send_blocking(LaneJob job, std::optional<std::chrono::steady_clock::time_point> until) {
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<bool> sent;
    };
    // Shared with the waiter's callback, so the mutex and condition variable outlive whichever of
    // the two sides finishes last. Its address also identifies this sender among the waiters.
    auto outcome = std::make_shared<Outcome>();
    Wake wake;
    {
        std::unique_lock lock(mu_);
        const Push pushed = try_push_locked(job, wake);
        if (pushed == Push::full) {
            waiters_.push_back(Waiter{std::move(job),
                                      [outcome](bool sent) {
                                          std::lock_guard outcome_lock(outcome->mu);
                                          outcome->sent = sent;
                                          outcome->cv.notify_all();
                                      },
                                      outcome.get()});
        } else {
            lock.unlock();
            if (pushed == Push::to_receiver) wake(std::move(job));
            return pushed != Push::refused;
        }
    }
    {
        std::unique_lock lock(outcome->mu);
        if (!until) {
            outcome->cv.wait(lock, [&] { return outcome->sent.has_value(); });
            return *outcome->sent;
        }
        // The predicate is checked once more at the bound, so an answer that arrived just in time
        // still counts. A bound already past does not sleep.
        if (outcome->cv.wait_until(lock, *until, [&] { return outcome->sent.has_value(); })) return *outcome->sent;
    }
    // Given up: out of the waiters, unless it was let in meanwhile.
    std::optional<LaneJob> dropped;
    {
        std::lock_guard lock(mu_);
        const auto it =
            std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.sender == outcome.get(); });
        // Still listed means nobody has taken the job, and removing it under mu_ makes sure nobody
        // can. Its callback is then never called.
        if (it != waiters_.end()) {
            dropped.emplace(std::move(it->job));
            waiters_.erase(it);
        }
    }
    // Outside the lock: dropping a frame settles its acknowledgement.
    if (dropped) return false;
    // No longer listed: a pop or abandon() took the waiter and calls its callback right after
    // unlocking. The answer is already on its way, so this wait needs no bound, and the result may
    // be true even though `until` has passed.
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait(lock, [&] { return outcome->sent.has_value(); });
    return *outcome->sent;
}

// Buffered jobs come before the end check, so a closed queue still hands out what it holds.
asio::awaitable<std::optional<LaneJob>> LaneQueue::receive() {
    std::optional<LaneJob> job;
    std::move_only_function<void(bool)> admitted;
    bool ended = false;
    {
        std::lock_guard lock(mu_);
        if (!buffer_.empty()) {
            job = pop_locked(admitted);
        } else {
            ended = closed_ || abandoned_;
        }
    }
    if (admitted) admitted(true);
    if (job || ended) co_return job;

    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<LaneJob>)>(
        [this](auto handler) {
            auto wake = resume_later<std::optional<LaneJob>>(std::move(handler));
            std::optional<LaneJob> ready;
            std::move_only_function<void(bool)> admitted_now;
            std::unique_lock lock(mu_);
            // Looked at again under the lock that registers the receiver: a job pushed or a close
            // made since the first look found no receiver to wake, and would otherwise go
            // unnoticed.
            if (!buffer_.empty()) {
                ready = pop_locked(admitted_now);
            } else if (!closed_ && !abandoned_) {
                // There is a single slot, so only one receive may be pending at a time.
                receiver_ = std::move(wake);
                return;
            }
            lock.unlock();
            if (admitted_now) admitted_now(true);
            wake(std::move(ready));
        },
        asio::use_awaitable);
}

void LaneQueue::close() {
    Wake wake;
    {
        std::lock_guard lock(mu_);
        // Later pushes are refused, but buffered jobs and senders already waiting stay and are
        // still received in order.
        closed_ = true;
        // A waiting receiver means the buffer is empty: nothing is left.
        wake = std::move(receiver_);
        receiver_ = nullptr;
    }
    if (wake) wake(std::nullopt);
}

void LaneQueue::abandon() {
    std::deque<LaneJob> dropped;
    std::deque<Waiter> refused;
    {
        // Setting the flag and emptying both lists under one lock leaves no gap: a job is either
        // swapped out here or refused afterwards. A second call finds nothing to drop.
        std::lock_guard lock(mu_);
        abandoned_ = true;
        dropped.swap(buffer_);
        refused.swap(waiters_);
        receiver_ = nullptr;
    }
    // Outside the lock: dropping a frame settles its acknowledgement.
    for (auto& waiter : refused) waiter.done(false);
}

std::size_t LaneQueue::queued() const {
    std::lock_guard lock(mu_);
    // Counts waiting senders too, so it can exceed the capacity: one job held and one sender
    // waiting on a lane of 1 gives 2.
    return buffer_.size() + waiters_.size();
}

// ---- LaneSender, LaneTask ----

LaneSender::LaneSender(std::shared_ptr<LaneQueue> queue) : queue_(std::move(queue)) {}

LaneSender::~LaneSender() {
    // The lane task holds the queue itself but no LaneSender; holding one would keep the queue
    // from ever closing.
    queue_->close();
}

// Copies share this state, so the copy marked by the lane task is seen through the one kept in
// StartedLane.
LaneTask::LaneTask() : state_(std::make_shared<State>()) {}

bool LaneTask::finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
}

bool LaneTask::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->finished; });
}

void LaneTask::mark_finished() const {
    std::lock_guard lock(state_->mu);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // notification.
    state_->finished = true;
    state_->cv.notify_all();
}

// ---- the lane task ----

namespace {

std::shared_ptr<spdlog::logger> lane_log() {
    return core::module_logger(kExecutorLogTarget);
}

// The job's pipeline: its own key's, or, when a deploy removed that key
// since the job was queued, whatever now serves the record.
std::shared_ptr<const CompiledPipeline> pipeline_for(const ExecutorShared& core, const LaneJob& job) {
    const auto routes = core.route_table();
    if (auto pipeline = routes->pipeline(*job.pipeline_key)) return pipeline;
    // Null when neither lookup finds a pipeline; run_lane_job then counts the record as unrouted.
    const auto key = routes->lookup_or_default(job.frame.source, job.frame.machine_id);
    return key ? routes->pipeline(*key) : nullptr;
}

asio::awaitable<void> lane_loop(std::shared_ptr<ExecutorShared> core, std::shared_ptr<LaneQueue> queue, LaneTask task) {
    // Runs however the coroutine ends, an exception included. The queue is abandoned first, so
    // whoever sees the task finished knows that no sender is left waiting on it.
    struct Ending {
        LaneQueue& queue;
        const LaneTask& task;
        ~Ending() {
            queue.abandon();
            task.mark_finished();
        }
    } ending{*queue, task};
    while (auto job = co_await queue->receive()) co_await run_lane_job(*core, std::move(*job));
}

}  // namespace

StartedLane start_lane(std::shared_ptr<ExecutorShared> core, const asio::any_io_executor& runtime,
                       std::size_t capacity) {
    auto queue = std::make_shared<LaneQueue>(capacity);
    StartedLane lane{std::make_shared<LaneSender>(queue), LaneTask()};
    // The coroutine is detached, so it owns the core and the queue through its parameters; its end
    // is seen only through the LaneTask.
    asio::co_spawn(runtime, lane_loop(std::move(core), std::move(queue), lane.task), asio::detached);
    return lane;
}

namespace {

void note_panic(const RouteKey& pipeline_key) {
    engine_drops().fetch_add(1, std::memory_order_relaxed);
    lane_log()->error("pipeline lane: panic while running a frame for '{}'; lane continues", *pipeline_key);
    // run_contained discards the exception, so the event carries a fixed message and the pipeline
    // key in place of a node id.
    report_pipeline_failure(PipelineFailureEvent{
        .stage = "fail",
        .flow = *pipeline_key,
        .node_id = *pipeline_key,
        .node_kind = "pipeline",
        .message = "panic while running a frame (the lane continues; see the log)",
    });
}

// The run's trace entries; none when it threw. What the run still held of
// the record (its acknowledgement parts among it) was let go as it unwound.
asio::awaitable<std::optional<std::vector<records::TraceEntry>>> run_contained(const InvocationRunner& runner,
                                                                               InvocationJob job,
                                                                               records::StepContext& ctx) {
    std::optional<std::vector<records::TraceEntry>> entries;
    // Nothing thrown by the runner gets past this point; it would otherwise unwind lane_loop and
    // end the lane.
    try {
        entries = co_await runner(std::move(job), ctx);
    } catch (...) {
        entries.reset();
    }
    co_return entries;
}

}  // namespace

// GCC 12 at the sanitizers' -O1 sees this frame's cleanup path pair Asio's
// recycling frame allocator (aligned_alloc) with its sized delete, which
// hands the block back to that same allocator, and warns of a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_lane_job(ExecutorShared& core, LaneJob job) {
    // Counts the job once on every way out: unrouted, terminated, thrown or completed. The depth
    // falls only at the end, so a running job is still part of it.
    struct Finish {
        ExecutorStats& stats;
        ~Finish() {
            stats.queue_depth.fetch_sub(1, std::memory_order_relaxed);
            stats.completed.fetch_add(1, std::memory_order_relaxed);
        }
    } finish{core.stats};

    auto pipeline = pipeline_for(core, job);
    if (!pipeline) {
        core.stats.unrouted.fetch_add(1, std::memory_order_relaxed);
        // No node ran: a waiting caller must not hear "done", and a source
        // that can redeliver gets the record again.
        if (job.frame.ack) job.frame.ack->settle(core::AckOutcome::Retry);
        co_return;
    }

    auto& frame = job.frame;
    // The id and the source are copied now because the frame is moved into the invocation before
    // the trace is written.
    const auto invocation_id = frame.invocation_id;
    frame.traced = store::TraceStore::samples(core.traces.get(), static_cast<std::int64_t>(invocation_id));
    const bool write_trace = frame.traced && core.traces;
    std::string trace_source = write_trace ? frame.source : std::string();

    records::StepContext ctx;
    // The time allowed starts here, so waiting in the queue uses up none of it.
    ctx.deadline = core::steady_after(core.limits.total_deadline_ms);
    ctx.limits = core.limits;
    ctx.dead_letters = core.dead_letters ? &*core.dead_letters : nullptr;
    ctx.pipeline = pipeline->name();
    ctx.on_lane = core.lanes_on_own_threads;

    std::optional<std::vector<records::TraceEntry>> entries;
    // Looked at again here: a deploy while the job waited may have removed
    // its start node or put another kind of node under its id.
    if (job.start_node && !pipeline->may_start_at(*job.start_node, frame.approval_resume.id().has_value())) {
        const bool gone = pipeline->slot(*job.start_node) == nullptr;
        lane_log()->warn("pipeline: replay entry '{}' {}; frame terminated", *job.start_node,
                         gone ? "no longer exists" : "is no longer an approve node");
        if (frame.ack) {
            // Set before settling, so that the verdict carries the text.
            frame.ack->set_error(fmt::format("node '{}' {}", *job.start_node,
                                             gone ? "no longer exists" : "is no longer an approve node"));
            frame.ack->settle(core::AckOutcome::Failed);
        }
        // An empty list, not an absent one: absent would mean the run threw. A sampled record
        // still gets its trace written, without entries.
        entries.emplace();
    } else {
        // Kept for the dead-letter queue: the record as it entered.
        if (core.traces && !frame.origin) frame.origin = frame.value;
        // Named, not a temporary: see enqueue.
        InvocationJob invocation{std::move(frame), pipeline, std::move(job.start_node)};
        entries = co_await run_contained(core.runner, std::move(invocation), ctx);
        if (!entries) {
            core.stats.panics.fetch_add(1, std::memory_order_relaxed);
            // Only the frame and the start node were moved out of the job, so its key can still be
            // read.
            note_panic(job.pipeline_key);
        }
    }
    if (entries && write_trace) {
        core.traces->write(static_cast<std::int64_t>(invocation_id), std::move(trace_source), std::move(*entries));
    }
}
#pragma GCC diagnostic pop

}  // namespace kelm::pipeline::executor
