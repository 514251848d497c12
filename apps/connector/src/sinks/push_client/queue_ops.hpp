// The push queue store as the worker and the batching see it: the
// protocol's queue interfaces over the SQLite queue. Private to this folder.
#pragma once

#include <functional>
#include <memory>

#include "sinks/push/push_batch.hpp"
#include "sinks/push/push_worker.hpp"
#include "sinks/push_queue/push_queue.hpp"

namespace kelm::sinks::push_client {

// The sender's view of the store. It shares ownership, so the store stays open as long as this
// object exists.
class SenderQueue final : public push::PushQueueOps {
public:
    explicit SenderQueue(std::shared_ptr<push_queue::PushQueue> queue) : queue_(std::move(queue)) {}
    Result<std::vector<push::QueuedPush>> fetch_ready(std::size_t limit, std::int64_t after_id) override;
    Result<std::uint64_t> ready_through(std::int64_t id) override;
    Result<void> ack(std::span<const std::int64_t> ids) override;
    Result<void> move_to_dead(std::span<const std::int64_t> ids, std::optional<std::uint16_t> status,
                              std::string_view reason) override;

private:
    // Dereferenced by each method without a check, so it must not be null.
    std::shared_ptr<push_queue::PushQueue> queue_;
};

// The batching side's view of the store. It borrows the queue and does not keep it alive.
class BatchingQueue final : public push::BatchQueueOps {
public:
    BatchingQueue(push_queue::PushQueue& queue, std::function<void()> sealed)
        : queue_(queue), sealed_(std::move(sealed)) {}
    // Reads the live counter without taking the connection, so it does not wait for a running
    // operation.
    std::int64_t pending_records() const override;
    Result<push::SealOutcome> seal_batch(push::BatchFormat format, std::uint64_t max_records,
                                         std::string connector_name) override;
    void batch_sealed() override;
    Result<std::uint64_t> release_pending() override;

private:
    // The queue must outlive this object.
    push_queue::PushQueue& queue_;
    // Called by batch_sealed; seal_batch does not call it by itself. May be empty.
    std::function<void()> sealed_;
};

}  // namespace kelm::sinks::push_client
