/*
 * Passes a heap-allocated name and body to a new detached thread, which owns and frees them once
 * creation succeeds.
 */
#include "sandbox/js_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "core/thread_name.hpp"

namespace kelm::sandbox {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* run_thread_start(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    core::name_this_thread(start->name);
    start->body();
    return nullptr;
}

}  // namespace

Result<void> start_named_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{name.substr(0, 15), std::move(body)});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &run_thread_start, start.get());
    pthread_attr_destroy(&attr);
    // The error number is the return value, not errno; no thread took the block, so `start` frees
    // it here.
    if (rc != 0) return fail(std::strerror(rc));
    // The running thread may already have deleted the block, so this only gives up the pointer
    // without touching what it points to.
    start.release();
    return {};
}

}  // namespace kelm::sandbox
