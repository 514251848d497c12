// The PostgreSQL pool that sql nodes run their statements on, and the
// threads they run them on. Start-up fills the process-wide slot once from
// the `postgres:` section; nodes built from a flow read it per record, so a
// flow compiled before or without start-up needs no handle of its own. The
// threads are the node's own, one per pooled connection: a statement blocks
// one of them, never an io_context thread or the shared blocking pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "sql/postgres/pg_pool.hpp"

namespace kelm::pipeline::nodes::sql {

class SqlNodePool {
public:
    explicit SqlNodePool(postgres::PgPool pool);
    ~SqlNodePool();
    SqlNodePool(const SqlNodePool&) = delete;
    SqlNodePool& operator=(const SqlNodePool&) = delete;

    postgres::PgPool& pool() { return pool_; }
    // Runs `work` on one of the pool's threads.
    void run(std::function<void()> work);

private:
    postgres::PgPool pool_;
    boost::asio::thread_pool threads_;
};

// Fills (or with none, empties) the slot. A replaced pool finishes the
// statements it has begun before its threads end.
void set_sql_node_pool(std::optional<postgres::PgPool> pool);
// The pool in the slot, or null when PostgreSQL is not configured.
std::shared_ptr<SqlNodePool> sql_node_pool();

}  // namespace kelm::pipeline::nodes::sql
