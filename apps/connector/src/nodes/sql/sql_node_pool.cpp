#include "nodes/sql/sql_node_pool.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace kelm::pipeline::nodes::sql {
namespace {

std::shared_mutex slot_mu;
std::shared_ptr<SqlNodePool> slot;

}  // namespace

SqlNodePool::SqlNodePool(postgres::PgPool pool)
    : pool_(std::move(pool)), threads_(std::max<std::size_t>(1, pool_.status().max_size)) {}

SqlNodePool::~SqlNodePool() {
    threads_.join();
}

void SqlNodePool::run(std::function<void()> work) {
    boost::asio::post(threads_, std::move(work));
}

void set_sql_node_pool(std::optional<postgres::PgPool> pool) {
    auto next = pool ? std::make_shared<SqlNodePool>(std::move(*pool)) : nullptr;
    std::shared_ptr<SqlNodePool> previous;
    {
        std::unique_lock lock(slot_mu);
        previous = std::exchange(slot, std::move(next));
    }
    // `previous` joins its threads here, outside the lock.
}

std::shared_ptr<SqlNodePool> sql_node_pool() {
    std::shared_lock lock(slot_mu);
    return slot;
}

}  // namespace kelm::pipeline::nodes::sql
