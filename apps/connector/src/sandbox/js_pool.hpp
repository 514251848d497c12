// Four worker threads that keep one script loaded, shared by every
// transform node whose script and limits are the same. Records of one
// machine always reach the same worker, so they are transformed in order.
// A caller whose thread may run scripts itself (the flow engine's lanes)
// runs the same script there instead, in that thread's own engine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sandbox/js_reply.hpp"
#include "sandbox/js_thread_scripts.hpp"

namespace kelm::sandbox {

inline constexpr std::size_t js_pool_workers = 4;
inline constexpr std::size_t js_worker_queue_capacity = 64;

// Called once with the answer of one call, on a worker thread or on the
// sandbox's timer thread: it must be cheap and must not call into the pool
// (hand the reply on, e.g. post it to the caller's executor).
using JsReplyHandler = std::move_only_function<void(JsReply)>;

struct JsCallState;

// A call whose answer is still due. Abandoning it answers at once with the
// reason given, unless the answer came first, and a worker that has not
// started the job skips it.
class JsPendingCall {
public:
    JsPendingCall() = default;
    void abandon(std::string reason) const;

private:
    friend class JsWorkerPool;
    explicit JsPendingCall(std::weak_ptr<JsCallState> state) : state_(std::move(state)) {}
    std::weak_ptr<JsCallState> state_;
};

class JsWorkerPool {
public:
    // The running pool of this script and limits, or a new one once the
    // script loaded in a throw-away sandbox. A limit of 0 counts as 1 ms or
    // 1 MB. Fails with the load's text or a thread start failure.
    static Result<std::shared_ptr<JsWorkerPool>> start(const std::string& script, std::uint64_t memory_limit_mb,
                                                       std::uint64_t timeout_ms);

    ~JsWorkerPool();
    JsWorkerPool(const JsWorkerPool&) = delete;
    JsWorkerPool& operator=(const JsWorkerPool&) = delete;

    // One record through the worker of its machine id without blocking:
    // `done` gets the reply, or a failure once the job found no queue space
    // within the time limit + 2 s, or no reply came within that again after
    // it was queued.
    JsPendingCall call_async(std::string_view machine_id, JsRecord record, std::string ctx_json,
                             JsReplyHandler done) const;

    // The same call on the calling thread, under the same limits, answered
    // before it returns; only where `runs_here` holds.
    JsReply call_here(JsRecordView record, JsContextView ctx) const {
        return run_on_this_thread(here_, record, ctx);
    }
    static bool runs_here() { return can_run_on_this_thread(); }

    // The worker that serves a machine id.
    static std::size_t worker_of(std::string_view machine_id);

    std::uint64_t memory_limit_mb() const { return memory_limit_mb_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    struct Worker;

private:
    JsWorkerPool(std::string script, std::uint64_t memory_limit_mb, std::chrono::milliseconds timeout);
    Result<void> start_worker(std::size_t index) const;

    std::string script_;
    std::uint64_t memory_limit_mb_;
    std::chrono::milliseconds timeout_;
    std::array<std::shared_ptr<Worker>, js_pool_workers> workers_;
    // What threads that run the script themselves load.
    std::shared_ptr<const ThreadScript> here_;
};

}  // namespace kelm::sandbox
