#include "apps/records/connection_pool.hpp"

namespace kelm::apps::records {

ConnectionPool::ConnectionPool(std::vector<std::shared_ptr<db::Connection>> connections) {
    for (auto& c : connections) {
        auto slot = std::make_unique<Slot>();
        slot->connection = std::move(c);
        slots_.push_back(std::move(slot));
    }
}

ConnectionPool::Held ConnectionPool::acquire() {
    // A connection is broken when an operation left it by an exception; the
    // connection's lock records that as poisoned.
    for (auto& slot : slots_) {
        std::unique_lock guard(slot->mu, std::try_to_lock);
        if (!guard.owns_lock()) continue;
        auto lock = slot->connection->lock_ignoring_poison();
        if (lock.poisoned()) continue;
        return Held(std::move(guard), std::move(lock));
    }
    Slot& slot = *slots_[next_.fetch_add(1, std::memory_order_relaxed) % slots_.size()];
    std::unique_lock guard(slot.mu);
    return Held(std::move(guard), slot.connection->lock_ignoring_poison());
}

}  // namespace kelm::apps::records
