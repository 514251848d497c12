#include "sandbox/js_pool.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/siphash.hpp"
#include "sandbox/js_oneshot.hpp"
#include "sandbox/js_thread.hpp"

namespace kelm::sandbox {

namespace {

const std::shared_ptr<spdlog::logger>& sandbox_log() {
    static const auto log = core::module_logger("kelm_loom::pipeline::sandbox");
    return log;
}

// Where one caller waits for its reply. A job that is destroyed unanswered
// (its worker gone with it) tells the caller so.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<JsReply> reply;
    bool dropped = false;
    bool abandoned = false;

    void answer(JsReply r) {
        std::lock_guard lock(mutex);
        if (!reply) reply = std::move(r);
        ready.notify_all();
    }
    bool caller_gone() {
        std::lock_guard lock(mutex);
        return abandoned;
    }
};

struct JsJob {
    std::string record_json;
    std::string ctx_json;
    std::shared_ptr<ReplySlot> reply;

    JsJob(std::string r, std::string c, std::shared_ptr<ReplySlot> s)
        : record_json(std::move(r)), ctx_json(std::move(c)), reply(std::move(s)) {}
    JsJob(JsJob&&) = default;
    JsJob& operator=(JsJob&&) = default;
    ~JsJob() {
        if (!reply) return;
        std::lock_guard lock(reply->mutex);
        if (!reply->reply) {
            reply->dropped = true;
            reply->ready.notify_all();
        }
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
    std::condition_variable not_full;
    std::deque<JsJob> queue;
    bool closed = false;
    // False once the thread ended while its pool still held it: the next
    // caller starts a new one.
    bool running = false;

    // Blocks for the next job; none once the queue is closed and empty.
    std::optional<JsJob> next() {
        std::unique_lock lock(mutex);
        not_empty.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return std::nullopt;
        std::optional<JsJob> job(std::move(queue.front()));
        queue.pop_front();
        not_full.notify_one();
        return job;
    }
};

namespace {

void serve_job(std::size_t index, const std::string& script, SandboxLimits limits, std::unique_ptr<JsSandbox>& sandbox,
               JsJob& job) {
    if (job.reply->caller_gone()) return;
    if (!sandbox) {
        auto loaded = JsSandbox::load_script(script, limits);
        if (!loaded) {
            sandbox_log()->error("js worker {}: engine init failed: {}", index, loaded.error().message);
            job.reply->answer(ScriptFailure{loaded.error().message});
            return;
        }
        sandbox = std::move(*loaded);
    }
    try {
        auto outcome = sandbox->call_transform(job.record_json, job.ctx_json);
        if (auto* error = std::get_if<TransformError>(&outcome)) {
            if (error->recycle) {
                sandbox_log()->warn("js worker {}: recycling runtime after: {}", index, error->message);
                sandbox.reset();
            }
            job.reply->answer(ScriptFailure{std::move(error->message)});
        } else if (std::holds_alternative<NoRecord>(outcome)) {
            job.reply->answer(NoRecord{});
        } else {
            job.reply->answer(std::move(std::get<nlohmann::json>(outcome)));
        }
    } catch (...) {
        sandbox_log()->error("js worker {}: panic while running script; recycling", index);
        sandbox.reset();
        job.reply->answer(ScriptFailure{"script engine panicked"});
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
    : script_(std::move(script)), memory_limit_mb_(memory_limit_mb), timeout_(timeout) {
    for (std::size_t i = 0; i < js_pool_workers; ++i) {
        workers_[i] = std::make_shared<Worker>();
        workers_[i]->index = i;
    }
}

JsWorkerPool::~JsWorkerPool() {
    // Workers serve what is queued, then end.
    for (const auto& w : workers_) {
        std::lock_guard lock(w->mutex);
        w->closed = true;
        w->not_empty.notify_all();
        w->not_full.notify_all();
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
    const auto timeout = std::chrono::milliseconds(std::max<std::uint64_t>(timeout_ms, 1));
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

JsReply JsWorkerPool::call(std::string_view machine_id, std::string record_json, std::string ctx_json) const {
    const auto index = worker_of(machine_id);
    const auto wait = timeout_ + std::chrono::seconds(2);
    auto slot = std::make_shared<ReplySlot>();
    {
        std::unique_lock lock(workers_[index]->mutex);
        if (!workers_[index]->running && !workers_[index]->closed) {
            // A worker whose thread ended starts again rather than leaving
            // its machines without transforms for the life of the pool.
            workers_[index]->running = true;
            lock.unlock();
            if (auto started = start_worker(index); !started) return ScriptFailure{"js worker is gone"};
            lock.lock();
        }
        auto& w = *workers_[index];
        if (!w.not_full.wait_for(lock, wait, [&] { return w.closed || w.queue.size() < js_worker_queue_capacity; }))
            return ScriptFailure{
                fmt::format("js worker queue full for {}ms (script too slow for the incoming rate)", wait.count())};
        if (w.closed) return ScriptFailure{"js worker is gone"};
        w.queue.emplace_back(std::move(record_json), std::move(ctx_json), slot);
        w.not_empty.notify_one();
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_for(lock, wait, [&] { return slot->reply || slot->dropped; })) {
        slot->abandoned = true;
        return ScriptFailure{fmt::format("no reply from js worker within {} ms (queue wait + script timeout {}ms)",
                                         wait.count(), timeout_.count())};
    }
    if (!slot->reply) return ScriptFailure{"js worker dropped the request"};
    return std::move(*slot->reply);
}

}  // namespace kelm::sandbox
