#include "sinks/push/page_ahead.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "core/thread_name.hpp"
#include "core/thread_start.hpp"
#include "sinks/push/push_worker.hpp"

namespace kelm::sinks::push {

PageAhead::PageAhead(PushQueueOps& queue, std::int64_t after_id, std::size_t limit) {
    try {
        start(queue, after_id, limit);
    } catch (const std::system_error&) {
        // No thread to spare: the worker reads the page itself when it comes to it.
        rows_ = fail("no thread to read the page ahead");
    }
}

void PageAhead::start(PushQueueOps& queue, std::int64_t after_id, std::size_t limit) {
    thread_ = core::start_thread([this, &queue, after_id, limit] {
        core::name_this_thread("kelm-pushpage");
        try {
            rows_ = queue.fetch_ready(limit, after_id);
        } catch (const std::exception& e) {
            // An exception stays on this thread; the worker reads the page
            // again itself.
            rows_ = fail(std::string("push queue read failed: ") + e.what());
        }
    });
}

PageAhead::~PageAhead() {
    if (thread_.joinable()) thread_.join();
}

Result<std::vector<QueuedPush>> PageAhead::take() {
    if (thread_.joinable()) thread_.join();
    if (!rows_) return fail("the page read ahead was taken already");
    auto out = std::move(*rows_);
    rows_.reset();
    return out;
}

}  // namespace kelm::sinks::push
