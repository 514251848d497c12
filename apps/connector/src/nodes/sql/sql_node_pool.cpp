/*
 * Keeps one process-wide pool pointer behind a reader-writer lock: readers copy the shared_ptr
 * under a shared lock, and that copy keeps the pool alive even if a writer swaps the slot right
 * afterwards.
 */
#include "nodes/sql/sql_node_pool.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kelm::pipeline::nodes::sql {
namespace {

std::shared_mutex slot_mu;
std::shared_ptr<SqlNodePool> slot;

}  // namespace

void set_sql_node_pool(std::optional<postgres::PgPool> pool) {
    auto next = pool ? std::make_shared<SqlNodePool>(std::move(*pool)) : nullptr;
    std::shared_ptr<SqlNodePool> previous;
    {
        std::unique_lock lock(slot_mu);
        previous = std::exchange(slot, std::move(next));
    }
    // `previous` is let go here, outside the lock.
}

std::shared_ptr<SqlNodePool> sql_node_pool() {
    std::shared_lock lock(slot_mu);
    return slot;
}

}  // namespace kelm::pipeline::nodes::sql
