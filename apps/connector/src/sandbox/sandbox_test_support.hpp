// Shared by the sandbox's tests: limits that leave the scripts room, the pool
// worker threads alive in this process, counted by their names, a call that
// waits for its answer (the service itself only ever awaits one), and a
// thread with a lane's stack to run scripts on.
#pragma once

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/js_pool.hpp"
#include "sandbox/js_thread.hpp"
#include "sandbox/js_thread_scripts.hpp"

namespace kelm::sandbox::testing {

// Limits far above what a test's script needs, for tests that compare what
// scripts see rather than the limits: a slow machine must not turn a case
// into a time-out.
inline constexpr SandboxLimits roomy_limits{.memory_limit_mb = 64, .timeout = std::chrono::seconds(30)};

inline int js_worker_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.size() == 13 && name.starts_with("kelmdesk-js-") && std::isdigit(name.back())) ++n;
    }
    return n;
}

// Threads end a moment after their pool: wait up to 3 s for the count.
inline void wait_for_js_workers(int want) {
    for (int i = 0; i < 300 && js_worker_threads() != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Blocks this thread for the answer, up to twice the time limit + 2 s.
inline JsReply call_and_wait(const JsWorkerPool& pool, std::string_view machine_id, std::string record_json,
                             std::string ctx_json) {
    std::promise<JsReply> answer;
    auto reply = answer.get_future();
    pool.call_async(machine_id, std::move(record_json), std::move(ctx_json),
                    [answer = std::move(answer)](JsReply r) mutable { answer.set_value(std::move(r)); });
    return reply.get();
}

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
template <class T>
T on_thread(std::function<T()> body, std::size_t stack_bytes = sandbox_thread_stack_bytes) {
    std::promise<T> done;
    auto answer = done.get_future();
    auto started = start_named_thread("kelm-js-test", stack_bytes, [&] {
        T value = body();
        // The thread's engine goes before the caller reads the answer.
        release_thread_scripts();
        done.set_value(std::move(value));
    });
    EXPECT_TRUE(started);
    return answer.get();
}

}  // namespace kelm::sandbox::testing
