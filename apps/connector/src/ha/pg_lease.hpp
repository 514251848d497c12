// The lease as a PostgreSQL session-level advisory lock on one connection
// of its own: the server frees the lock when that session ends, renewing
// only proves the session is alive, and the other node learns the holder
// from the application name of the session that holds the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ha/lease_store.hpp"
#include "sql/postgres/pg_pool.hpp"

namespace kelm::ha {

// "kelm-loom-ha:" + the node id with everything but ASCII letters, digits,
// "-", "." and "_" replaced by "_".
std::string lease_application_name(std::string_view node_id);

// The blocking side, one call at a time under the object's lock (a call
// the lease loop gave up on may still be running when the next one starts).
class PgAdvisoryLease {
public:
    // `lease_ttl` sets the lease connection's TCP keepalive and user
    // time-out well below it, so a half-open session is noticed in time.
    PgAdvisoryLease(postgres::PgPool pool, std::string node_id, std::int64_t lock_key, std::chrono::seconds lease_ttl);

    Result<bool> acquire();
    Result<bool> renew();
    void release();
    std::optional<std::string> holder();
    // The last renewal failed and closed the session, and with it the lock.
    // Never waits: a call the lease loop gave up on may still hold the lock.
    bool session_lost() const;

private:
    Result<pg_conn*> open_connection();
    void drop();

    mutable std::mutex mu_;
    postgres::PgPool pool_;
    const std::string node_id_;
    const std::int64_t lock_key_;
    const std::chrono::seconds lease_ttl_;
    std::optional<postgres::PgConnection> connection_;
    bool held_ = false;
    // Written under `mu_`, read without it.
    std::atomic<bool> session_lost_ = false;
};

// The lease loop's face of it: each call on a thread of its own.
std::unique_ptr<LeaseStore> pg_lease_store(std::shared_ptr<PgAdvisoryLease> lease);

}  // namespace kelm::ha
