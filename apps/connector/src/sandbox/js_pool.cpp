#include "sandbox/js_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/siphash.hpp"
#include "sandbox/js_oneshot.hpp"
#include "sandbox/js_thread.hpp"
#include "sandbox/js_watchdog.hpp"

namespace kelm::sandbox {

namespace {

const std::shared_ptr<spdlog::logger>& sandbox_log() {
    static const auto log = core::module_logger("kelm_loom::pipeline::sandbox");
    return log;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// One call from submission to its answer. The first answer wins: the
// worker's reply, a time-out, the end of the worker, or the caller leaving.
struct JsCallState {
    enum class Phase : std::uint8_t { waiting_for_room, queued, done };

    std::mutex mutex;
    Phase phase = Phase::waiting_for_room;
    JsReplyHandler handler;
    std::chrono::milliseconds wait{};
    std::chrono::milliseconds limit{};
    // Watchdog arming of the queue wait and of the reply wait; 0 when none.
    std::uint64_t room_timer = 0;
    std::uint64_t reply_timer = 0;

    bool finished() {
        std::lock_guard lock(mutex);
        return phase == Phase::done;
    }

    // Ends the call with `reply` when it is still open (and in `only`, when
    // given). `on_timer` says the watchdog is calling, whose lock is held:
    // its armings cannot be taken back from there and fire as no-ops.
    bool settle(JsReply reply, std::optional<Phase> only = std::nullopt, bool on_timer = false) {
        JsReplyHandler h;
        std::uint64_t timers[2] = {0, 0};
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::done || (only && phase != *only)) return false;
            phase = Phase::done;
            h = std::move(handler);
            timers[0] = std::exchange(room_timer, 0);
            timers[1] = std::exchange(reply_timer, 0);
        }
        if (!on_timer)
            for (const auto t : timers)
                if (t) JsWatchdog::shared().disarm(t);
        if (h) h(std::move(reply));
        return true;
    }
};

void JsPendingCall::abandon(std::string reason) const {
    if (auto state = state_.lock()) state->settle(ScriptFailure{std::move(reason)});
}

namespace {

using Phase = JsCallState::Phase;

// Fails the call with `message` once its wait in `phase` has passed.
void arm_wait(const std::shared_ptr<JsCallState>& call, Phase phase, std::string message) {
    const auto token = JsWatchdog::shared().arm(Clock::now() + call->wait,
                                                [weak = std::weak_ptr(call), phase, message = std::move(message)] {
                                                    if (auto c = weak.lock())
                                                        c->settle(ScriptFailure{message}, phase, true);
                                                });
    {
        std::lock_guard lock(call->mutex);
        if (call->phase != Phase::done) {
            (phase == Phase::queued ? call->reply_timer : call->room_timer) = token;
            return;
        }
    }
    JsWatchdog::shared().disarm(token);
}

void arm_reply_wait(const std::shared_ptr<JsCallState>& call) {
    arm_wait(call, Phase::queued,
             fmt::format("no reply from js worker within {} ms (queue wait + script timeout {}ms)", call->wait.count(),
                         call->limit.count()));
}

void arm_room_wait(const std::shared_ptr<JsCallState>& call) {
    arm_wait(call, Phase::waiting_for_room,
             fmt::format("js worker queue full for {}ms (script too slow for the incoming rate)", call->wait.count()));
}

// A job destroyed unanswered (its worker gone with it) tells its caller so.
struct JsJob {
    JsRecord record;
    std::string ctx_json;
    std::shared_ptr<JsCallState> call;

    JsJob(JsRecord r, std::string c, std::shared_ptr<JsCallState> s)
        : record(std::move(r)), ctx_json(std::move(c)), call(std::move(s)) {}
    JsJob(JsJob&&) = default;
    JsJob& operator=(JsJob&&) = default;
    ~JsJob() {
        if (call) call->settle(ScriptFailure{"js worker dropped the request"});
    }
};

using PoolKey = std::tuple<std::string, std::uint64_t, std::int64_t, std::size_t>;

struct PoolCache {
    std::mutex mutex;
    std::map<PoolKey, std::weak_ptr<JsWorkerPool>> pools;
};

PoolCache& pool_cache() {
    static PoolCache* cache = new PoolCache;
    return *cache;
}

}  // namespace

struct JsWorkerPool::Worker {
    std::size_t index = 0;
    std::mutex mutex;
    std::condition_variable not_empty;
    std::deque<JsJob> queue;
    // Jobs whose callers wait for room in the queue, in arrival order; some
    // may have given up meanwhile.
    std::deque<JsJob> waiting;
    bool closed = false;
    // False once the thread ended while its pool still held it: the next
    // caller starts a new one.
    bool running = false;

    // Moves waiting jobs into the room the queue has, skipping callers that
    // gave up; their reply waits are armed by the caller of this, unlocked.
    void admit_waiting(std::vector<std::shared_ptr<JsCallState>>& admitted) {
        while (!waiting.empty() && queue.size() < js_worker_queue_capacity) {
            JsJob job = std::move(waiting.front());
            waiting.pop_front();
            {
                std::lock_guard lock(job.call->mutex);
                if (job.call->phase != Phase::waiting_for_room) continue;
                job.call->phase = Phase::queued;
            }
            admitted.push_back(job.call);
            queue.push_back(std::move(job));
        }
    }

    // Blocks for the next job; none once the queue is closed and empty.
    std::optional<JsJob> next() {
        std::vector<std::shared_ptr<JsCallState>> admitted;
        std::optional<JsJob> job;
        {
            std::unique_lock lock(mutex);
            not_empty.wait(lock, [&] { return closed || !queue.empty(); });
            if (queue.empty()) return std::nullopt;
            job.emplace(std::move(queue.front()));
            queue.pop_front();
            admit_waiting(admitted);
        }
        for (const auto& call : admitted) arm_reply_wait(call);
        return job;
    }
};

namespace {

void serve_job(std::size_t index, const std::string& script, SandboxLimits limits, std::unique_ptr<JsSandbox>& sandbox,
               JsJob& job) {
    // A caller that stopped waiting gets nothing run for it.
    if (job.call->finished()) return;
    if (!sandbox) {
        auto loaded = JsSandbox::load_script(script, limits);
        if (!loaded) {
            sandbox_log()->error("js worker {}: engine init failed: {}", index, loaded.error().message);
            job.call->settle(ScriptFailure{loaded.error().message});
            return;
        }
        sandbox = std::move(*loaded);
    }
    try {
        auto outcome = sandbox->call_transform(view_of(job.record), job.ctx_json);
        if (auto* error = std::get_if<TransformError>(&outcome)) {
            if (error->recycle) {
                sandbox_log()->warn("js worker {}: recycling runtime after: {}", index, error->message);
                sandbox.reset();
            }
            job.call->settle(ScriptFailure{std::move(error->message)});
        } else if (std::holds_alternative<NoRecord>(outcome)) {
            job.call->settle(NoRecord{});
        } else {
            job.call->settle(std::move(std::get<nlohmann::json>(outcome)));
        }
    } catch (...) {
        sandbox_log()->error("js worker {}: panic while running script; recycling", index);
        sandbox.reset();
        job.call->settle(ScriptFailure{"script engine panicked"});
    }
}

void js_worker_thread(std::shared_ptr<JsWorkerPool::Worker> worker, const std::string& script, SandboxLimits limits) {
    std::unique_ptr<JsSandbox> sandbox;
    try {
        while (auto job = worker->next()) serve_job(worker->index, script, limits, sandbox, *job);
    } catch (...) {
        sandbox_log()->error("js worker {}: worker thread failed; it starts again on the next record", worker->index);
    }
    std::lock_guard lock(worker->mutex);
    worker->running = false;
}

}  // namespace

JsWorkerPool::JsWorkerPool(std::string script, std::uint64_t memory_limit_mb, std::chrono::milliseconds timeout)
    : script_(std::move(script)),
      memory_limit_mb_(memory_limit_mb),
      timeout_(timeout),
      here_(std::make_shared<const ThreadScript>(ThreadScript{script_, SandboxLimits{memory_limit_mb, timeout}})) {
    for (std::size_t i = 0; i < js_pool_workers; ++i) {
        workers_[i] = std::make_shared<Worker>();
        workers_[i]->index = i;
    }
}

JsWorkerPool::~JsWorkerPool() {
    // Workers serve what is queued, then end; callers still waiting for room
    // learn that their worker is going.
    for (const auto& w : workers_) {
        std::deque<JsJob> waiting;
        {
            std::lock_guard lock(w->mutex);
            w->closed = true;
            waiting.swap(w->waiting);
            w->not_empty.notify_all();
        }
        for (auto& job : waiting) job.call->settle(ScriptFailure{"js worker is gone"});
    }
}

Result<void> JsWorkerPool::start_worker(std::size_t index) const {
    const auto& worker = workers_[index];
    auto started = start_named_thread(fmt::format("kelmdesk-js-{}", index), sandbox_thread_stack_bytes,
                                      [worker, script = script_, limits = SandboxLimits{memory_limit_mb_, timeout_}] {
                                          js_worker_thread(worker, script, limits);
                                      });
    if (!started) {
        std::lock_guard lock(worker->mutex);
        worker->running = false;
    }
    return started;
}

std::size_t JsWorkerPool::worker_of(std::string_view machine_id) {
    return core::siphash13_str(machine_id) % js_pool_workers;
}

Result<std::shared_ptr<JsWorkerPool>> JsWorkerPool::start(const std::string& script, std::uint64_t memory_limit_mb,
                                                          std::uint64_t timeout_ms) {
    const auto timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(
        timeout_ms, 1, static_cast<std::uint64_t>(kLongestScriptTimeout.count())));
    memory_limit_mb = std::max<std::uint64_t>(memory_limit_mb, 1);
    PoolKey key{script, memory_limit_mb, timeout.count(), js_pool_workers};
    auto& cache = pool_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (const auto found = cache.pools.find(key); found != cache.pools.end())
            if (auto pool = found->second.lock()) return pool;
    }

    auto checked = js_oneshot(OneShotRequest{script, SandboxLimits{memory_limit_mb, timeout}, std::nullopt, {}},
                              "kelmdesk-js-val");
    if (auto* error = std::get_if<ScriptFailure>(&checked)) return fail(std::move(error->message));

    std::shared_ptr<JsWorkerPool> pool(new JsWorkerPool(script, memory_limit_mb, timeout));
    for (std::size_t i = 0; i < js_pool_workers; ++i) {
        pool->workers_[i]->running = true;
        if (auto started = pool->start_worker(i); !started)
            return fail(fmt::format("could not start js worker: {}", started.error().message));
    }
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.pools, [](const auto& entry) { return entry.second.expired(); });
    cache.pools.insert_or_assign(std::move(key), pool);
    return pool;
}

JsPendingCall JsWorkerPool::call_async(std::string_view machine_id, JsRecord record, std::string ctx_json,
                                       JsReplyHandler done) const {
    const auto index = worker_of(machine_id);
    auto call = std::make_shared<JsCallState>();
    call->handler = std::move(done);
    call->wait = timeout_ + std::chrono::seconds(2);
    call->limit = timeout_;
    JsPendingCall pending(call);
    auto& w = *workers_[index];
    bool queued = false;
    {
        std::unique_lock lock(w.mutex);
        if (!w.running && !w.closed) {
            // A worker whose thread ended starts again rather than leaving
            // its machines without transforms for the life of the pool.
            w.running = true;
            lock.unlock();
            if (auto started = start_worker(index); !started) {
                call->settle(ScriptFailure{"js worker is gone"});
                return pending;
            }
            lock.lock();
        }
        if (w.closed) {
            lock.unlock();
            call->settle(ScriptFailure{"js worker is gone"});
            return pending;
        }
        // Callers that gave up waiting for room leave the line here, so it
        // holds no more than the callers still waiting.
        while (!w.waiting.empty() && w.waiting.front().call->finished()) w.waiting.pop_front();
        if (w.waiting.empty() && w.queue.size() < js_worker_queue_capacity) {
            call->phase = Phase::queued;
            w.queue.emplace_back(std::move(record), std::move(ctx_json), call);
            w.not_empty.notify_one();
            queued = true;
        } else {
            w.waiting.emplace_back(std::move(record), std::move(ctx_json), call);
        }
    }
    if (queued)
        arm_reply_wait(call);
    else
        arm_room_wait(call);
    return pending;
}

}  // namespace kelm::sandbox
