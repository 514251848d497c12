#include "ha/pg_lease.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "ha/blocking_lease_store.hpp"
#include "sql/postgres/pg_round_trip.hpp"

namespace kelm::ha {
namespace {

using postgres::detail::Failure;
using postgres::detail::PgResult;
using postgres::detail::round_trip;
using Clock = std::chrono::steady_clock;

// Counted from the start of the query. A time-out drops the session, so the
// answer to the cancel sent then is not waited for.
constexpr auto kQueryLimit = std::chrono::seconds(5);
constexpr auto kNoCancelGrace = std::chrono::milliseconds(0);
constexpr Oid kInt8Oid = 20;

// The longest keepalive idle the system takes (a longer one is refused).
constexpr long long kMaxKeepaliveIdleSecs = 32767;
constexpr const char* kLockSql = "SELECT pg_try_advisory_lock($1)";
constexpr const char* kUnlockSql = "SELECT pg_advisory_unlock($1)";
// Advisory locks are the database's own: one of the same key in another
// database of the server (another pair's) is no holder of this one.
constexpr const char* kHolderSql =
    "SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
    "'advisory' AND l.granted AND l.objsubid = 1 AND l.classid::bigint = (($1::bigint >> 32) & 4294967295) AND "
    "l.objid::bigint = ($1::bigint & 4294967295) AND l.database = (SELECT oid FROM pg_database WHERE datname = "
    "current_database()) LIMIT 1";
constexpr std::string_view kNamePrefix = "kelm-loom-ha:";

std::variant<PgResult, Failure> with_key(PGconn* c, const char* sql, std::int64_t key) {
    const std::string text = std::to_string(key);
    const char* values[] = {text.c_str()};
    const Oid types[] = {kInt8Oid};
    return round_trip(
        c, Clock::now() + kQueryLimit,
        [&] { return PQsendQueryParams(c, sql, 1, types, values, nullptr, nullptr, 0); }, kNoCancelGrace);
}

std::variant<PgResult, Failure> plain(PGconn* c, const std::string& sql) {
    return round_trip(c, Clock::now() + kQueryLimit, [&] { return PQsendQuery(c, sql.c_str()); }, kNoCancelGrace);
}

// The pool keeps keepalives at the operating system's idle of hours; the
// lease session must be found dead within a fraction of the TTL.
void tighten_keepalive(PGconn* c, std::chrono::seconds ttl) {
    const int fd = PQsocket(c);
    if (fd < 0) return;
    const int on = 1;
    const int idle = static_cast<int>(std::clamp<long long>(ttl.count() / 4, 1, kMaxKeepaliveIdleSecs));
    const int interval = 1;
    const int count = 2;
    const auto user_timeout_ms =
        static_cast<unsigned>(std::clamp<long long>(ttl.count() * 500, 1000, kMaxKeepaliveIdleSecs * 1000));
    // A Unix-domain socket refuses the TCP options; nothing to tighten there.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Readies the session for the lock. A standby grants advisory locks of its
// own, apart from the primary's: a node that reached one (a host list with
// the primary out of reach) would lead beside the node on the primary.
// The server keeps a session whose client vanished (its host lost power,
// the network cut for good) for the operating system's keepalive of hours,
// and the lock with it, so that no node could lead meanwhile. Probed from
// one TTL of silence on, it is let go a little after: never before the
// old leader, which renews a few times a TTL, has stood down. The session
// idles between renewals: a server that ends idle sessions (PostgreSQL 14's
// idle_session_timeout, set for the role or the database) would free the
// lock for another node while this one still leads, so that is turned off.
Result<void> ready_session(PGconn* c, std::chrono::seconds ttl) {
    const auto idle = std::clamp<long long>(ttl.count(), 1, kMaxKeepaliveIdleSecs);
    auto r = plain(c, fmt::format("SELECT pg_is_in_recovery(), set_config('tcp_keepalives_idle', '{}', false), "
                                  "set_config('tcp_keepalives_interval', '1', false), "
                                  "set_config('tcp_keepalives_count', '2', false), "
                                  "CASE WHEN current_setting('server_version_num')::int >= 140000 "
                                  "THEN set_config('idle_session_timeout', '0', false) END",
                                  idle));
    if (auto* f = std::get_if<Failure>(&r)) return fail("Postgres: " + f->text);
    const auto& res = std::get<PgResult>(r);
    if (PQntuples(res.get()) == 1 && std::string_view(PQgetvalue(res.get(), 0, 0)) == "t")
        return fail("Postgres: the lease server is a standby; the lease is held on the primary only");
    return {};
}

}  // namespace

std::string lease_application_name(std::string_view node_id) {
    std::string out(kNamePrefix);
    for (const char ch : node_id) {
        const auto u = static_cast<unsigned char>(ch);
        // One "_" per character: the continuation bytes of UTF-8 add none.
        if ((u & 0xC0) == 0x80) continue;
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                          u == '.' || u == '_';
        out += kept ? ch : '_';
    }
    return out;
}

PgAdvisoryLease::PgAdvisoryLease(postgres::PgPool pool, std::string node_id, std::int64_t lock_key,
                                 std::chrono::seconds lease_ttl)
    : pool_(std::move(pool)), node_id_(std::move(node_id)), lock_key_(lock_key), lease_ttl_(lease_ttl) {}

void PgAdvisoryLease::drop() {
    connection_.reset();
    held_ = false;
}

Result<pg_conn*> PgAdvisoryLease::open_connection() {
    if (connection_) {
        // A lookup cut off by its time-out leaves its statement on the session,
        // and libpq would refuse the next one; only an idle session is reused.
        if (PQtransactionStatus(connection_->native()) == PQTRANS_IDLE) return connection_->native();
        connection_.reset();
    }
    auto taken = pool_.get();
    if (!taken) return fail("Postgres connect: " + taken.error().chain());
    // Never back to the pool: the session is the lock.
    taken->discard();
    PGconn* c = taken->native();
    // The name holds only letters, digits and "-._:", so it can stand in the statement.
    auto set = plain(c, "SET application_name = '" + lease_application_name(node_id_) + "'");
    if (auto* f = std::get_if<Failure>(&set)) return fail("Postgres: " + f->text);
    tighten_keepalive(c, lease_ttl_);
    if (auto ready = ready_session(c, lease_ttl_); !ready) return fail(std::move(ready.error()));
    connection_.emplace(std::move(*taken));
    return c;
}

Result<bool> PgAdvisoryLease::acquire() {
    std::lock_guard lock(mu_);
    if (held_) {
        // The flag outlives a session the server ended (the loop asks again
        // after an acquire answered too late, or one it gave up on): only a
        // session that still answers holds the lock.
        if (connection_ && std::holds_alternative<PgResult>(plain(connection_->native(), "SELECT 1"))) return true;
        drop();
    }
    session_lost_ = false;
    auto c = open_connection();
    if (!c) {
        drop();
        return fail(c.error());
    }
    auto r = with_key(*c, kLockSql, lock_key_);
    if (auto* f = std::get_if<Failure>(&r)) {
        drop();
        return fail(f->timed_out ? std::string("Postgres lock query timed out") : "Postgres: " + f->text);
    }
    const auto& res = std::get<PgResult>(r);
    held_ = PQntuples(res.get()) == 1 && std::string_view(PQgetvalue(res.get(), 0, 0)) == "t";
    return held_;
}

Result<bool> PgAdvisoryLease::renew() {
    std::lock_guard lock(mu_);
    if (!held_) return false;
    if (!connection_) {
        held_ = false;
        return false;
    }
    auto r = plain(connection_->native(), "SELECT 1");
    if (auto* f = std::get_if<Failure>(&r)) {
        drop();
        session_lost_ = true;
        return fail(f->timed_out ? std::string("Postgres lease session timed out")
                                 : "Postgres lease session lost: " + f->text);
    }
    return true;
}

void PgAdvisoryLease::release() {
    std::lock_guard lock(mu_);
    // Closing the session frees the lock even when the unlock fails.
    if (connection_ && held_) (void)with_key(connection_->native(), kUnlockSql, lock_key_);
    drop();
}

std::optional<std::string> PgAdvisoryLease::holder() {
    std::lock_guard lock(mu_);
    auto c = open_connection();
    if (!c) return std::nullopt;
    auto r = with_key(*c, kHolderSql, lock_key_);
    const auto* res = std::get_if<PgResult>(&r);
    if (!res || PQntuples(res->get()) < 1 || PQgetisnull(res->get(), 0, 0)) return std::nullopt;
    std::string_view name = PQgetvalue(res->get(), 0, 0);
    if (!name.starts_with(kNamePrefix)) return std::nullopt;
    return std::string(name.substr(kNamePrefix.size()));
}

bool PgAdvisoryLease::session_lost() const { return session_lost_.load(); }

std::unique_ptr<LeaseStore> pg_lease_store(std::shared_ptr<PgAdvisoryLease> lease) {
    return std::make_unique<BlockingLeaseStore<PgAdvisoryLease>>("postgres", std::move(lease));
}

}  // namespace kelm::ha
