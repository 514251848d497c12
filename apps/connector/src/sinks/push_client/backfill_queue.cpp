/*
 * Adapts the push client to the interface that history replay writes through, so replayed chunks
 * pass the same quota check and writer as other records. Each enqueue holds the calling thread
 * until the chunk is stored or refused, while checkpoints go straight to the queue's metadata.
 */
#include "sinks/push_client/backfill_queue.hpp"

namespace kelm::sinks::push_client {
namespace {

class ClientBackfillQueue final : public telemetry::BackfillQueue {
public:
    explicit ClientBackfillQueue(std::shared_ptr<PushClient> client) : client_(std::move(client)) {}

    std::int64_t depth() const override { return client_->waiting_rows(); }

    std::expected<void, telemetry::PushError> enqueue_push(std::vector<core::CanonicalMachineData> records) override {
        auto stored = client_->enqueue_push_wait(records);
        if (stored) return {};
        // The blocked flag is carried over, so replay can tell a full queue from a failed write.
        return std::unexpected(telemetry::PushError{stored.error().blocked, stored.error().message});
    }

    Result<std::optional<std::int64_t>> get_meta(const std::string& key) override {
        return client_->queue().meta_get(key);
    }
    Result<void> set_meta(const std::string& key, std::int64_t value) override {
        return client_->queue().meta_set(key, value);
    }

private:
    std::shared_ptr<PushClient> client_;
};

}  // namespace

std::shared_ptr<telemetry::BackfillQueue> backfill_queue_over(std::shared_ptr<PushClient> client) {
    return std::make_shared<ClientBackfillQueue>(std::move(client));
}

}  // namespace kelm::sinks::push_client
