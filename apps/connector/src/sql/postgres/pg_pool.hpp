// The service's shared PostgreSQL connection pool and the settings it is
// built from (`build_postgres_config`). The pool opens connections on first
// demand, at most 8, hands idle ones out least recently returned first after
// checking they are still open, and drops broken ones when they come back.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "sql/postgres/sql_settings.hpp"
#include "core/error.hpp"
#include "sql/postgres/pg_conn_string.hpp"

struct pg_conn;

namespace kelm::postgres {

struct PgPoolState;

struct PgPoolLimits {
    std::size_t max_size = 8;
    // Each of waiting for a free connection, opening a new one and checking
    // an idle one gives up after this long.
    std::chrono::milliseconds wait_timeout{5000};
    std::chrono::milliseconds create_timeout{5000};
    std::chrono::milliseconds recycle_timeout{5000};
};

// A connection taken from the pool; it goes back when this is destroyed.
class PgConnection {
public:
    PgConnection(PgConnection&& other) noexcept;
    PgConnection& operator=(PgConnection&& other) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // The libpq handle, for queries.
    pg_conn* native() const { return conn_; }
    // Closes the connection instead of returning it (after an error that
    // leaves it in an unknown state).
    void discard() { broken_ = true; }

private:
    friend class PgPool;
    PgConnection(std::shared_ptr<PgPoolState> pool, pg_conn* conn) : pool_(std::move(pool)), conn_(conn) {}
    void release();
    std::shared_ptr<PgPoolState> pool_;
    pg_conn* conn_ = nullptr;
    bool broken_ = false;
};

struct PgPoolStatus {
    std::size_t size = 0;  // open connections, idle or taken
    std::size_t idle = 0;
    std::size_t max_size = 0;
};

// Shared by reference: copies are handles to the same pool.
class PgPool {
public:
    explicit PgPool(std::shared_ptr<PgPoolState> state) : state_(std::move(state)) {}

    // A connection ready for queries: an idle one that is still open, else a
    // new one when fewer than the maximum are open, else the first one
    // returned within the wait limit. `deadline`, when sooner, ends the wait
    // and the connect too: a caller whose own time runs out first.
    Result<PgConnection> get(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    PgPoolStatus status() const;
    // The parsed connection settings with the forced options applied.
    const PgConnSettings& settings() const;
    // Whether connections use TLS at all (false for `disable`).
    bool uses_tls() const;

private:
    std::shared_ptr<PgPoolState> state_;
};

// Builds the pool from the `postgres` section: merges the TLS settings of the
// section and the URL, reads the connection string, forces the connect
// timeout, keepalives and statement timeout, and reads the certificate and
// key files. Opens no connection.
Result<PgPool> build_postgres_config(const postgres::PostgresConfig& section);
// The same with other limits (tests).
Result<PgPool> build_postgres_config(const postgres::PostgresConfig& section, PgPoolLimits limits);

}  // namespace kelm::postgres
