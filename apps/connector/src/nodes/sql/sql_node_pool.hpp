// The PostgreSQL pool that sql nodes run their statements on. Start-up
// fills the process-wide slot once from the `postgres:` section; nodes built
// from a flow read it per record, so a flow compiled before or without
// start-up needs no handle of its own.
#pragma once

#include <memory>
#include <optional>

#include "sql/postgres/pg_pool.hpp"

namespace kelm::pipeline::nodes::sql {

class SqlNodePool {
public:
    explicit SqlNodePool(postgres::PgPool pool) : pool_(std::move(pool)) {}
    SqlNodePool(const SqlNodePool&) = delete;
    SqlNodePool& operator=(const SqlNodePool&) = delete;

    postgres::PgPool& pool() { return pool_; }

private:
    postgres::PgPool pool_;
};

// Fills (or with none, empties) the slot. Statements begun on a replaced
// pool hold its handle and finish on it.
void set_sql_node_pool(std::optional<postgres::PgPool> pool);
// The pool in the slot, or null when PostgreSQL is not configured.
std::shared_ptr<SqlNodePool> sql_node_pool();

}  // namespace kelm::pipeline::nodes::sql
