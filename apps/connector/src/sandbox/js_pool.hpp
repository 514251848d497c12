// Four worker threads that keep one script loaded, shared by every
// transform node whose script and limits are the same. Records of one
// machine always reach the same worker, so they are transformed in order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sandbox/js_reply.hpp"

namespace kelm::sandbox {

inline constexpr std::size_t js_pool_workers = 4;
inline constexpr std::size_t js_worker_queue_capacity = 64;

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

    // One record through the worker of its machine id; blocks the caller at
    // most twice the time limit + 2 s (queue space, then the reply).
    JsReply call(std::string_view machine_id, std::string record_json, std::string ctx_json) const;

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
};

}  // namespace kelm::sandbox
