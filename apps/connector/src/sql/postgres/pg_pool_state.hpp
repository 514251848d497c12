// Inside of the PostgreSQL pool, shared by the pool handle and the
// connections taken from it. Private to this folder.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sql/postgres/pg_pool.hpp"
#include "sql/postgres/pg_tls.hpp"

namespace kelm::postgres {

struct PgPoolState {
    PgConnSettings settings;
    PgTlsMaterial tls;
    PgPoolLimits limits;

    std::mutex mu;
    std::condition_variable cv;
    // Least recently returned at the front.
    std::deque<pg_conn*> idle;
    // Open connections, idle or taken, counting those being opened.
    std::size_t size = 0;

    ~PgPoolState();
};

}  // namespace kelm::postgres
