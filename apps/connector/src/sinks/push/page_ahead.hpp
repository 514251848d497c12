// The page of ready rows after the one being sent, read on a thread of its
// own: a page of batch envelopes is megabytes to read from the store, which
// would otherwise stall delivery between pages while the endpoint waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "sinks/push/push_protocol.hpp"

namespace kelm::sinks::push {

class PushQueueOps;

class PageAhead {
public:
    // Starts reading up to `limit` ready rows above `after_id`.
    PageAhead(PushQueueOps& queue, std::int64_t after_id, std::size_t limit);
    // Waits for the read.
    ~PageAhead();
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    // The rows read, once the read is done; taken once.
    Result<std::vector<QueuedPush>> take();

private:
    void start(PushQueueOps& queue, std::int64_t after_id, std::size_t limit);

    std::optional<Result<std::vector<QueuedPush>>> rows_;
    std::thread thread_;
};

}  // namespace kelm::sinks::push
