// The shared PostgreSQL connection pool.
#include "sql/postgres/pg_pool.hpp"

#include <fmt/format.h>

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "sql/postgres/pg_connect.hpp"
#include "sql/postgres/pg_pool_state.hpp"

namespace kelm::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// Still open: the status is good and, when the server has sent something
// (a notice, or the message of a shutdown), reading it does not end the link.
// No query is sent.
bool still_open(PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_OK) return false;
    pollfd pfd{PQsocket(conn), POLLIN, 0};
    if (pfd.fd < 0) return false;
    // A server that ends a session sends its reason and then closes: read
    // until nothing is pending, so that the close itself is seen.
    for (int i = 0; i < 16 && poll(&pfd, 1, 0) > 0; ++i) {
        if (PQconsumeInput(conn) == 0) return false;
        while (PGnotify* n = PQnotifies(conn)) PQfreemem(n);
    }
    return PQstatus(conn) == CONNECTION_OK;
}

// A connection goes back only when it is open and outside any transaction;
// one left inside a transaction would hand its state to the next user.
bool reusable(PGconn* conn) {
    return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

}  // namespace

PgPoolState::~PgPoolState() {
    for (PGconn* c : idle) PQfinish(c);
}

PgConnection::PgConnection(PgConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)), broken_(other.broken_) {}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::exchange(other.conn_, nullptr);
        broken_ = other.broken_;
    }
    return *this;
}

PgConnection::~PgConnection() {
    release();
}

void PgConnection::release() {
    if (!conn_ || !pool_) return;
    PGconn* conn = std::exchange(conn_, nullptr);
    const bool keep = !broken_ && reusable(conn);
    if (!keep) PQfinish(conn);
    {
        std::lock_guard lock(pool_->mu);
        if (keep) {
            pool_->idle.push_back(conn);
        } else {
            --pool_->size;
        }
    }
    pool_->cv.notify_one();
    pool_.reset();
}

Result<PgConnection> PgPool::get(std::optional<Clock::time_point> deadline) {
    PgPoolState& st = *state_;
    const auto sooner = [&](Clock::time_point limit) { return deadline ? std::min(limit, *deadline) : limit; };
    const auto wait_deadline = sooner(Clock::now() + st.limits.wait_timeout);
    std::unique_lock lock(st.mu);
    while (true) {
        if (!st.idle.empty()) {
            PGconn* conn = st.idle.front();
            st.idle.pop_front();
            lock.unlock();
            if (still_open(conn)) return PgConnection(state_, conn);
            PQfinish(conn);
            lock.lock();
            --st.size;
            continue;
        }
        if (st.size < st.limits.max_size) {
            ++st.size;
            lock.unlock();
            auto conn = detail::open_connection(st.settings, st.tls, sooner(Clock::now() + st.limits.create_timeout));
            if (conn) return PgConnection(state_, *conn);
            lock.lock();
            --st.size;
            lock.unlock();
            st.cv.notify_one();
            return std::unexpected(conn.error());
        }
        if (st.cv.wait_until(lock, wait_deadline) == std::cv_status::timeout && st.idle.empty() &&
            st.size >= st.limits.max_size) {
            return fail(fmt::format("postgres: timed out waiting for a free connection ({} in use)", st.size));
        }
    }
}

PgPoolStatus PgPool::status() const {
    std::lock_guard lock(state_->mu);
    return {state_->size, state_->idle.size(), state_->limits.max_size};
}

const PgConnSettings& PgPool::settings() const {
    return state_->settings;
}

bool PgPool::uses_tls() const {
    return state_->tls.mode != postgres::PostgresSslMode::disable;
}

}  // namespace kelm::postgres
