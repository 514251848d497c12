// Against a real PostgreSQL 15 server (scripts/peers/postgres.sh).
#include "ha/pg_lease.hpp"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/peer_script_test_support.hpp"
#include "ha/ha_settings.hpp"
#include "sql/postgres/postgres_test_support.hpp"

namespace kelm::ha {
namespace {

using namespace std::chrono_literals;

class PgLeasePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_ = new std::map<std::string, std::string>(postgres::testing::start_peer()); }
    static void TearDownTestSuite() {
        postgres::testing::stop_peer(*env_);
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        if (!postgres::testing::initdb_installed()) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
        ASSERT_TRUE(env_->contains("PG_PEER_PORT")) << "the peer did not start";
        probe_ = PQconnectdb(conninfo().c_str());
        ASSERT_EQ(PQstatus(probe_), CONNECTION_OK) << PQerrorMessage(probe_);
        // Each test its own key, so a lock a test leaves behind cannot leak.
        key_ = kDefaultPostgresLockKey + (++counter_);
    }
    void TearDown() override {
        if (probe_) PQfinish(probe_);
    }

    std::string conninfo() const {
        return fmt::format("host=127.0.0.1 port={} user={} password={} dbname=postgres sslmode=disable",
                           env_->at("PG_PEER_PORT"), env_->at("PG_PEER_USER"), env_->at("PG_PEER_PASSWORD"));
    }
    std::unique_ptr<PgAdvisoryLease> lease(const std::string& node_id, std::optional<std::int64_t> key = {}) {
        return lease_on(*env_, node_id, key);
    }
    std::unique_ptr<PgAdvisoryLease> lease_on(const std::map<std::string, std::string>& env, const std::string& node_id,
                                              std::optional<std::int64_t> key = {},
                                              const std::string& database = "postgres") {
        postgres::PostgresConfig section;
        section.enabled = true;
        section.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", env.at("PG_PEER_USER"),
                                  env.at("PG_PEER_PASSWORD"), env.at("PG_PEER_PORT"), database);
        section.sslmode = postgres::PostgresSslMode::disable;
        auto pool = postgres::build_postgres_config(section);
        EXPECT_TRUE(pool) << pool.error().message;
        return std::make_unique<PgAdvisoryLease>(*pool, node_id, key.value_or(key_), 15s);
    }
    // The probe's single answer, "" for none.
    std::string one(const std::string& sql) {
        PGresult* r = PQexec(probe_, sql.c_str());
        std::string out;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
            out = PQgetvalue(r, 0, 0);
        EXPECT_NE(PQresultStatus(r), PGRES_FATAL_ERROR) << PQresultErrorMessage(r);
        PQclear(r);
        return out;
    }
    std::string sessions_named(const std::string& name) {
        return one("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name + "'");
    }
    // A closed session's backend leaves the server's list a moment after
    // the client has let go.
    bool session_gone(const std::string& name) {
        return core::test_support::wait_until([&] { return sessions_named(name) == "0"; }, 10s);
    }
    std::string last_query_of(const std::string& name) {
        return one("SELECT query FROM pg_stat_activity WHERE application_name = '" + name + "'");
    }
    std::string pid_of(const std::string& name) {
        return one("SELECT pid FROM pg_stat_activity WHERE application_name = '" + name + "'");
    }

    static inline std::map<std::string, std::string>* env_ = nullptr;
    static inline int counter_ = 0;
    PGconn* probe_ = nullptr;
    std::int64_t key_ = 0;
};

TEST(LeaseApplicationName, EveryOtherCharacterBecomesAnUnderscore) {
    EXPECT_EQ(lease_application_name("node-a.1_x"), "kelm-loom-ha:node-a.1_x");
    EXPECT_EQ(lease_application_name("line 1/b'x"), "kelm-loom-ha:line_1_b_x");
    EXPECT_EQ(lease_application_name("n\xc3\xa9ud"), "kelm-loom-ha:n_ud");
}

TEST_F(PgLeasePeer, FirstNodeHoldsTheOtherSeesItAndKeepsItsSession) {
    auto a = lease("node a/1");
    auto b = lease("node-b");
    EXPECT_EQ(b->holder(), std::nullopt);
    EXPECT_EQ(a->acquire(), true);
    EXPECT_EQ(b->acquire(), false);
    EXPECT_EQ(sessions_named("kelm-loom-ha:node-b"), "1");
    EXPECT_EQ(b->holder(), "node_a_1");
    EXPECT_EQ(a->holder(), "node_a_1");
    EXPECT_EQ(a->renew(), true);
    EXPECT_EQ(last_query_of("kelm-loom-ha:node_a_1"), "SELECT 1");
    // Held already: no query goes out.
    EXPECT_EQ(a->acquire(), true);
    EXPECT_EQ(last_query_of("kelm-loom-ha:node_a_1"), "SELECT 1");
    a->release();
    EXPECT_TRUE(session_gone("kelm-loom-ha:node_a_1"));
    EXPECT_EQ(b->acquire(), true);
}

// A server that ends idle sessions, by the role's or the database's setting,
// does not end the lease's session between renewals (which would let a
// second node lead beside the first).
TEST_F(PgLeasePeer, TheLeaseSessionOutlivesTheServersIdleTimeout) {
    for (const std::string scope : {"ROLE " + env_->at("PG_PEER_USER"), std::string("DATABASE postgres")}) {
        SCOPED_TRACE(scope);
        one("ALTER " + scope + " SET idle_session_timeout = '1s'");
        auto a = lease("idle-a");
        auto b = lease("idle-b");
        EXPECT_EQ(a->acquire(), true);
        // Past the server's idle limit, which no event marks.
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(b->acquire(), false);
        EXPECT_EQ(a->renew(), true);
        a->release();
        b->release();
        // The probe idled too.
        PQreset(probe_);
        ASSERT_EQ(PQstatus(probe_), CONNECTION_OK) << PQerrorMessage(probe_);
        one("ALTER " + scope + " RESET idle_session_timeout");
    }
}

// The keepalive timer of the server's end of a loopback connection from
// `client_port`, in seconds until it fires; none while another timer runs
// (an answer not yet acknowledged).
std::optional<double> server_keepalive_due(const std::string& server_port, const std::string& client_port) {
    const auto hex_port = [](const std::string& port) { return fmt::format(":{:04X}", std::stoi(port)); };
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        if (!local.ends_with(hex_port(server_port)) || !remote.ends_with(hex_port(client_port))) continue;
        if (!timer.starts_with("02:")) return std::nullopt;
        return static_cast<double>(std::stol(timer.substr(3), nullptr, 16)) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
}

// A lease session whose client vanished without a word is let go a little
// after a TTL of silence, not after the system's idle of hours; the other
// sessions keep the server's own keepalive.
TEST_F(PgLeasePeer, TheServerLetsAVanishedLeaseSessionGoAfterItsTtl) {
    auto a = lease("node-k");
    ASSERT_EQ(a->acquire(), true);
    struct Case {
        const char* name;
        std::string client_port;
        bool within_ttl;
    };
    const Case cases[] = {
        {"the lease's session",
         one("SELECT client_port FROM pg_stat_activity WHERE application_name = "
             "'kelm-loom-ha:node-k'"),
         true},
        {"another client's session", one("SELECT client_port FROM pg_stat_activity WHERE pid = pg_backend_pid()"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.client_port.empty());
        std::optional<double> due;
        ASSERT_TRUE(core::test_support::wait_until(
            [&] { return (due = server_keepalive_due(env_->at("PG_PEER_PORT"), c.client_port)).has_value(); }, 10s));
        // The lease's TTL is 15 s: probes from then on, two a second apart.
        if (c.within_ttl)
            EXPECT_LE(*due, 15.5);
        else
            EXPECT_GT(*due, 15.5);
    }
}

// A standby grants advisory locks apart from its primary's: a node that
// took one there would lead beside the node on the primary.
TEST_F(PgLeasePeer, AStandbyServerIsRefusedForTheLease) {
    const auto standby = postgres::testing::start_peer();
    ASSERT_TRUE(standby.contains("PG_PEER_DIR")) << "the second server did not start";
    const std::shared_ptr<void> stopped(nullptr, [&](void*) { postgres::testing::stop_peer(standby); });
    const auto [rc, text] = core::test_support::run_script(
        {postgres::testing::peer_script().string(), "standby", standby.at("PG_PEER_DIR")});
    ASSERT_EQ(rc, 0) << text;
    auto a = lease_on(standby, "node-a");
    const std::string refused = "Postgres: the lease server is a standby; the lease is held on the primary only";
    const auto acquired = a->acquire();
    ASSERT_FALSE(acquired.has_value());
    EXPECT_EQ(acquired.error().message, refused);
    EXPECT_EQ(a->holder(), std::nullopt);
}

TEST_F(PgLeasePeer, NegativeKeysAreFoundByTheHolderQuery) {
    for (const std::int64_t key : {std::int64_t{-5}, std::int64_t{-0x4B454C4D4C4F4F4D}, std::int64_t{7}}) {
        SCOPED_TRACE(key);
        auto a = lease("node-a", key);
        auto b = lease("node-b", key);
        ASSERT_EQ(a->acquire(), true);
        EXPECT_EQ(b->holder(), "node-a");
        EXPECT_EQ(b->acquire(), false);
        a->release();
    }
}

TEST_F(PgLeasePeer, LockOfAForeignSessionHasNoHolder) {
    one("SET application_name = 'reporting'");
    ASSERT_EQ(one(fmt::format("SELECT pg_try_advisory_lock({})", key_)), "t");
    auto a = lease("node-a");
    EXPECT_EQ(a->holder(), std::nullopt);
    EXPECT_EQ(a->acquire(), false);
}

// Another pair on another database of the same server, with the same key:
// its lock is no holder of this pair's lease.
TEST_F(PgLeasePeer, ALockInAnotherDatabaseHasNoHolderHere) {
    const std::string other = fmt::format("pair_{}", counter_);
    one("CREATE DATABASE " + other);
    auto elsewhere = lease_on(*env_, "staging-1", std::nullopt, other);
    ASSERT_EQ(elsewhere->acquire(), true);
    auto here = lease("prod-2");
    EXPECT_EQ(here->holder(), std::nullopt);
    EXPECT_EQ(here->acquire(), true);
    EXPECT_EQ(here->holder(), "prod-2");
    here->release();
    elsewhere->release();
}

TEST_F(PgLeasePeer, KilledSessionLosesTheLeaseAndFreesTheLock) {
    auto a = lease("node-a");
    auto b = lease("node-b");
    ASSERT_EQ(a->acquire(), true);
    ASSERT_EQ(one("SELECT pg_terminate_backend(" + pid_of("kelm-loom-ha:node-a") + ")"), "t");
    auto renewed = a->renew();
    ASSERT_FALSE(renewed);
    EXPECT_TRUE(renewed.error().message.starts_with("Postgres lease session lost: ")) << renewed.error().message;
    EXPECT_TRUE(a->session_lost());
    EXPECT_EQ(b->acquire(), true);
    // The next attempt opens a fresh session.
    EXPECT_EQ(a->acquire(), false);
    EXPECT_FALSE(a->session_lost());
    EXPECT_EQ(sessions_named("kelm-loom-ha:node-a"), "1");
}

// An acquire asked again while the flag says held, as after one answered
// past the fencing window: a session the server ended holds nothing, and
// the other node has the lock by then.
TEST_F(PgLeasePeer, AnAcquireAfterTheSessionEndedTakesTheLockAgainOrNot) {
    auto a = lease("node-a");
    auto b = lease("node-b");
    ASSERT_EQ(a->acquire(), true);
    EXPECT_EQ(a->acquire(), true);  // a live session: still held
    ASSERT_EQ(one("SELECT pg_terminate_backend(" + pid_of("kelm-loom-ha:node-a") + ")"), "t");
    ASSERT_TRUE(session_gone("kelm-loom-ha:node-a"));
    ASSERT_EQ(b->acquire(), true);
    EXPECT_EQ(a->acquire(), false);
    b->release();
    EXPECT_EQ(a->acquire(), true);
}

// The query limit counts from the start of the query: no grace for the
// cancel's answer is added, since the session is dropped either way.
TEST_F(PgLeasePeer, SessionThatStopsAnsweringTimesOut) {
    struct Case {
        const char* call;
        const char* error;
    };
    for (const Case c : {Case{"renew", "Postgres lease session timed out"},
                         Case{"acquire", "Postgres lock query timed out"}}) {
        SCOPED_TRACE(c.call);
        const bool renewing = std::string_view(c.call) == "renew";
        // A node of its own, so the stopped backend is this case's.
        const std::string node = std::string("node-") + c.call;
        auto a = lease(node);
        // Either the lock or a lookup opens the session the call then uses.
        if (renewing)
            ASSERT_EQ(a->acquire(), true);
        else
            ASSERT_EQ(a->holder(), std::nullopt);
        const int pid = std::stoi(pid_of("kelm-loom-ha:" + node));
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        const auto started = std::chrono::steady_clock::now();
        auto answer = renewing ? a->renew() : a->acquire();
        const auto took = std::chrono::steady_clock::now() - started;
        kill(pid, SIGCONT);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.error);
        // A wait for the cancel's answer would add its whole grace.
        EXPECT_LT(took, 10s);
        if (renewing) EXPECT_TRUE(a->session_lost());
        EXPECT_EQ(a->renew(), false);
    }
}

TEST_F(PgLeasePeer, LookupCutOffByItsTimeOutLeavesTheNextAcquireWorking) {
    auto a = lease("node-a");
    auto b = lease("node-b");
    ASSERT_EQ(a->acquire(), true);
    ASSERT_EQ(b->acquire(), false);
    const int pid = std::stoi(pid_of("kelm-loom-ha:node-b"));
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    EXPECT_EQ(b->holder(), std::nullopt);
    kill(pid, SIGCONT);
    // The cut-off lookup's statement must not stand in the lock query's way.
    EXPECT_EQ(b->acquire(), false);
    a->release();
    EXPECT_EQ(b->acquire(), true);
}

TEST_F(PgLeasePeer, ReleaseWithoutTheLockOnlyClosesTheSession) {
    auto a = lease("node-a");
    auto b = lease("node-b");
    ASSERT_EQ(a->acquire(), true);
    ASSERT_EQ(b->acquire(), false);
    b->release();
    EXPECT_TRUE(session_gone("kelm-loom-ha:node-b"));
    b->release();
    EXPECT_EQ(a->renew(), true);
    EXPECT_EQ(b->holder(), "node-a");
}

}  // namespace
}  // namespace kelm::ha
