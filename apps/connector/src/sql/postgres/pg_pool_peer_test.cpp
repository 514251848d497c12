// The pool against a real PostgreSQL 15 server started by
// scripts/peers/postgres.sh: every TLS mode, a CA that did not sign the
// server's certificate, the plain-text fallback of `prefer`, PG* variables
// that must change nothing, and the pool's limits.
#include <kelm_testing/checkout_paths.hpp>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "sql/postgres/pg_pool.hpp"
#include "sql/postgres/postgres_test_support.hpp"

namespace kelm::postgres {
namespace {

namespace fs = std::filesystem;
using M = postgres::PostgresSslMode;

// The script's path is built from the checkout's source directory, so the tests do not depend on
// the directory they are run from.
const fs::path kPeerScript = kelm::checkout::source_dir() / "scripts/peers/postgres.sh";

using testing::initdb_installed;
using testing::run_script;

// Every test of this fixture runs the script's start before its body and its stop afterwards. What
// start prints is kept in `env_`, and the helpers below build each URL and config from it.
class PgPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!initdb_installed()) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
        // Values that would change every connection if libpq read them.
        setenv("PGSSLMODE", "disable", 1);
        // These variables belong to the whole process and are not unset afterwards, so they stay
        // in place for the tests that run later in it. The last argument 1 overwrites a value that
        // the caller's environment already holds.
        setenv("PGHOST", "203.0.113.1", 1);
        setenv("PGHOSTADDR", "203.0.113.1", 1);
        setenv("PGPORT", "1", 1);
        setenv("PGUSER", "nobody", 1);
        setenv("PGPASSWORD", "wrong", 1);
        setenv("PGDATABASE", "nowhere", 1);
        setenv("PGSSLROOTCERT", "/nonexistent/root.crt", 1);
        auto [rc, text] = run_script({fs::weakly_canonical(kPeerScript).string(), "start"});
        ASSERT_EQ(rc, 0) << "peer script failed";
        env_ = core::test_support::key_values(text);
        // `env_[...]` inserts an empty string for a key that is absent, so without this check a
        // missing port would only show up later as a malformed URL.
        ASSERT_TRUE(env_.contains("PG_PEER_PORT"));
    }

    // GoogleTest calls this even when SetUp skipped or failed an assertion. `env_` may then be
    // empty, and there is no directory to pass to stop.
    void TearDown() override {
        if (env_.contains("PG_PEER_DIR"))
            run_script({fs::weakly_canonical(kPeerScript).string(), "stop", env_["PG_PEER_DIR"]});
    }

    // `extra` is appended as it is, so it must start with its own `?` and already be
    // percent-encoded. The user and password are not escaped either.
    std::string url(const std::string& host, const std::string& extra = "") {
        return fmt::format("postgres://{}:{}@{}:{}/postgres{}", env_["PG_PEER_USER"], env_["PG_PEER_PASSWORD"], host,
                           env_["PG_PEER_PORT"], extra);
    }

    // The host decides whether the name check can pass: with the same CA, verify-full succeeds for
    // `localhost` and is refused for the numeric address. Without a `ca` argument, `ca_cert` stays
    // unset.
    postgres::PostgresConfig section(const std::string& host, M mode, std::optional<std::string> ca = std::nullopt) {
        postgres::PostgresConfig c;
        c.enabled = true;
        c.url = url(host);
        c.sslmode = mode;
        c.ca_cert = std::move(ca);
        return c;
    }

    // Takes one connection; on success tells whether it is encrypted.
    Result<bool> connect(const postgres::PostgresConfig& c) {
        // Each call builds a pool of its own. On return the connection goes back first and the
        // pool is destroyed after it, which closes the connection, so two calls never share one. A
        // configuration that cannot be built counts as a refusal just like a failed connect.
        auto pool = build_postgres_config(c);
        if (!pool) return std::unexpected(pool.error());
        auto conn = pool->get();
        if (!conn) return std::unexpected(conn.error());
        return PQsslInUse(conn->native()) == 1;
    }

    static std::string query_one(pg_conn* conn, const char* sql) {
        PGresult* r = PQexec(conn, sql);
        // The text is copied before PQclear, because PQgetvalue points into the result. Anything
        // but exactly one row gives `<error>`, while an SQL NULL reads as an empty string.
        std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "<error>";
        PQclear(r);
        return out;
    }

    std::map<std::string, std::string> env_;
};

TEST_F(PgPeer, EveryTlsMode) {
    const std::string ca = env_["PG_PEER_CA"];
    const std::string other = env_["PG_PEER_OTHER_CA"];
    struct Case {
        std::string name;
        postgres::PostgresConfig config;
        bool ok;
        // Compared only when the connection is expected to succeed and does; in the refused cases
        // the value has no effect.
        bool tls;
    };
    // The pairs matter here: without a CA, `prefer` and `require` take the server's certificate
    // unchecked, but once a CA is given they refuse one it did not sign. `prefer` does not fall
    // back to plain text in that case.
    const Case cases[] = {
        {"disable", section("localhost", M::disable), true, false},
        {"disable never reads the CA file", section("localhost", M::disable, "/nonexistent/ca.pem"), true, false},
        {"prefer accepts any certificate", section("127.0.0.1", M::prefer), true, true},
        {"require accepts any certificate", section("127.0.0.1", M::require), true, true},
        {"require with the CA ignores the host name", section("127.0.0.1", M::require, ca), true, true},
        {"prefer with the CA ignores the host name", section("127.0.0.1", M::prefer, ca), true, true},
        {"verify-ca ignores the host name", section("127.0.0.1", M::verify_ca, ca), true, true},
        {"verify-full", section("localhost", M::verify_full, ca), true, true},
        {"verify-full with a wrong host name", section("127.0.0.1", M::verify_full, ca), false, false},
        {"verify-ca against the built-in roots", section("localhost", M::verify_ca), false, false},
        {"prefer with a CA that did not sign", section("localhost", M::prefer, other), false, false},
        {"require with a CA that did not sign", section("localhost", M::require, other), false, false},
    };
    for (const auto& c : cases) {
        auto r = connect(c.config);
        EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "connected" : r.error().chain());
        if (r && c.ok) {
            EXPECT_EQ(*r, c.tls) << c.name;
        }
        // Refused for the certificate, not for some other reason.
        if (!r && !c.ok) {
            EXPECT_NE(r.error().chain().find("certificate"), std::string::npos) << c.name << ": " << r.error().chain();
        }
    }
}

// The section says `disable` while the URL asks for `verify-full`, so an encrypted link can only
// come from the URL's setting. The forced statement timeout is 25000 ms, which the server shows as
// `25s`.
TEST_F(PgPeer, UrlSettingsWinAndForcedOptionsApply) {
    postgres::PostgresConfig c = section("localhost", M::disable);
    c.url = url("localhost", "?sslmode=verify-full&sslrootcert=" + env_["PG_PEER_CA"] + "&connect_timeout=60");
    auto pool = build_postgres_config(c);
    ASSERT_TRUE(pool) << pool.error().chain();
    auto conn = pool->get();
    ASSERT_TRUE(conn) << conn.error().chain();
    EXPECT_EQ(PQsslInUse(conn->native()), 1);
    EXPECT_EQ(query_one(conn->native(), "SHOW statement_timeout"), "25s");
    EXPECT_STREQ(PQoptions(conn->native()), "-c extra_float_digits=1 -c statement_timeout=25000");

    // Options in the URL replace the forced ones instead of being added to them.
    // `-c%20search_path%3Dpublic` decodes to `-c search_path=public`, and since no statement
    // timeout is sent any more, the server shows 0, meaning no limit.
    c.url = url("localhost", "?options=-c%20search_path%3Dpublic");
    auto with_options = build_postgres_config(c);
    ASSERT_TRUE(with_options);
    auto conn2 = with_options->get();
    ASSERT_TRUE(conn2) << conn2.error().chain();
    EXPECT_EQ(query_one(conn2->native(), "SHOW statement_timeout"), "0");
    EXPECT_EQ(query_one(conn2->native(), "SHOW search_path"), "public");
}

TEST_F(PgPeer, LaterHostsAreTriedInEitherOrder) {
    postgres::PostgresConfig c = section("localhost", M::require);
    c.url = fmt::format("postgres://{}:{}@127.0.0.1:1,localhost:{}/postgres?load_balance_hosts=random",
                        env_["PG_PEER_USER"], env_["PG_PEER_PASSWORD"], env_["PG_PEER_PORT"]);
    // A single success proves little, because the working host may have been tried first. With an
    // even shuffle, the chance that four rounds reach the dead port first at least once is 15 in
    // 16.
    for (int i = 0; i < 4; ++i) {
        auto r = connect(c);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_TRUE(*r);
    }
}

TEST_F(PgPeer, ClientCertificateIsPresented) {
    postgres::PostgresConfig c = section("localhost", M::verify_full, env_["PG_PEER_CA"]);
    c.client_cert = env_["PG_PEER_CLIENT_CERT"];
    c.client_key = env_["PG_PEER_CLIENT_KEY"];
    auto pool = build_postgres_config(c);
    ASSERT_TRUE(pool) << pool.error().chain();
    auto conn = pool->get();
    ASSERT_TRUE(conn) << conn.error().chain();
    // `pg_backend_pid()` narrows the view to this session's own row. Without a client certificate
    // `client_dn` is NULL, so the comparison also fails when the server never received one.
    EXPECT_EQ(query_one(conn->native(), "SELECT client_dn FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "/CN=kelm");
}

TEST_F(PgPeer, PreferFallsBackToPlainOnlyWhenTheServerRefusesTls) {
    auto admin = build_postgres_config(section("localhost", M::disable));
    ASSERT_TRUE(admin);
    {
        // ALTER SYSTEM only writes the setting down, and the reload makes running server processes
        // pick it up. The reply `true` means the signal was sent, not that TLS is already off,
        // hence the polling below.
        auto conn = admin->get();
        ASSERT_TRUE(conn) << conn.error().chain();
        PQclear(PQexec(conn->native(), "ALTER SYSTEM SET ssl = off"));
        EXPECT_EQ(query_one(conn->native(), "SELECT pg_reload_conf()::text"), "true");
    }
    // The server applies the reload on its own time.
    bool refused = false;
    // `require` is the probe because it has no plain-text fallback, so it starts failing once TLS
    // is off. The sleeps add up to at most 100 times 100 ms, or 10 seconds, plus the time of the
    // connects.
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !connect(section("localhost", M::require)).has_value();
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(refused) << "server kept TLS on";
    // A CA does not forbid the fallback: when the server declines TLS there is no certificate to
    // check, and `prefer` connects in plain text in both cases.
    for (const auto& c : {section("localhost", M::prefer), section("localhost", M::prefer, env_["PG_PEER_CA"])}) {
        auto r = connect(c);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_FALSE(*r);
    }
}

TEST_F(PgPeer, PoolLimitsAndReturns) {
    PgPoolLimits limits;
    limits.max_size = 2;
    limits.wait_timeout = std::chrono::milliseconds(300);
    auto pool = build_postgres_config(section("localhost", M::require), limits);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->status().size, 0u);  // nothing opened before first demand
    auto a = pool->get();
    auto b = pool->get();
    ASSERT_TRUE(a && b);
    // Both slots are taken and nothing is idle, so this call waits the full 300 ms and then fails.
    auto c = pool->get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "postgres: timed out waiting for a free connection (2 in use)");

    // The handle is noted before the move, since moving out of `*a` leaves it null. The block's
    // `done` then owns the connection and returns it at the closing brace.
    pg_conn* first = a->native();
    { auto done = std::move(*a); }
    EXPECT_EQ(pool->status().idle, 1u);
    auto again = pool->get();
    ASSERT_TRUE(again);
    // Comparing pointers is meaningful because the idle connection was never freed, so no new one
    // could have been given its address.
    EXPECT_EQ(again->native(), first);  // reused, not reopened

    // Left inside a transaction or discarded: closed, not returned.
    PQclear(PQexec(again->native(), "BEGIN"));
    { auto done = std::move(*again); }
    // This only sets a flag; the connection is closed when its owner is destroyed in the next
    // block.
    b->discard();
    { auto done = std::move(*b); }
    // The size drops from 2 to 1 for the open transaction and from 1 to 0 for the discarded
    // connection.
    EXPECT_EQ(pool->status().size, 0u);

    // A connection the server ended is not handed out again.
    auto victim = pool->get();
    // Both are held at once so that they are two different sessions; a session that ended itself
    // could not report the result.
    auto killer = pool->get();
    ASSERT_TRUE(victim && killer);
    const int pid = PQbackendPID(victim->native());
    { auto done = std::move(*victim); }
    {
        // With a timeout the server answers once the backend process has
        // exited, closing its socket; that comes after its pg_stat_activity
        // row is gone.
        EXPECT_EQ(
            query_one(killer->native(), fmt::format("SELECT pg_terminate_backend({}, 10000)::text", pid).c_str()),
            "true");
        // The dead connection is the only idle one, so the pool takes it first, finds it closed,
        // drops the size from 2 to 1 and opens a replacement in the freed slot.
        auto fresh = pool->get();
        ASSERT_TRUE(fresh) << fresh.error().chain();
        EXPECT_NE(PQbackendPID(fresh->native()), pid);
    }
}

// This test needs no server and so does not use the fixture. Building the pool succeeds in all
// three cases, and even a missing host or user is reported only by the first `get`.
TEST(PgPool, UnreachableServerFailsOnFirstDemand) {
    postgres::PostgresConfig c;
    c.url = "postgres://kelm:x@127.0.0.1:1/postgres";
    auto pool = build_postgres_config(c);
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, "postgres: cannot open a connection");
    auto empty = build_postgres_config(postgres::PostgresConfig{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->get().error().message, "invalid configuration: both host and hostaddr are missing");
    c.url = "postgres://127.0.0.1:1/postgres";
    auto no_user = build_postgres_config(c);
    ASSERT_TRUE(no_user);
    EXPECT_EQ(no_user->get().error().message, "invalid configuration: user missing");
}

}  // namespace
}  // namespace kelm::postgres

namespace kelm::postgres {
namespace {

TEST_F(PgPeer, ConcurrentUsersShareAtMostEightConnections) {
    auto pool = build_postgres_config(section("localhost", M::require));
    ASSERT_TRUE(pool);
    std::atomic<int> failures{0};
    std::atomic<std::size_t> most{0};
    std::vector<std::thread> users;
    // Twelve users with five turns each make 60 requests for at most 8 connections, so some have
    // to wait. The short server-side sleep keeps connections taken long enough for the users to
    // overlap.
    for (int t = 0; t < 12; ++t) {
        users.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto conn = pool->get();
                if (!conn) {
                    ++failures;
                    continue;
                }
                std::size_t seen = pool->status().size;
                // This keeps the highest size seen across threads. A failed exchange reloads
                // `prev`: with 5 seen and 3 stored, if another thread stores 6 first, `prev`
                // becomes 6 and the loop ends without lowering it.
                for (std::size_t prev = most.load(); seen > prev && !most.compare_exchange_weak(prev, seen);) {
                }
                if (query_one(conn->native(), "SELECT pg_sleep(0.02)::text") != "") ++failures;
            }
        });
    }
    // The threads use the pool and counters by reference, so they must end before these are read
    // or destroyed.
    for (auto& u : users) u.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(most.load(), 8u);
    // The lower bound shows that users really ran side by side; how close they come to 8 depends
    // on timing.
    EXPECT_GE(most.load(), 2u);
}

}  // namespace
}  // namespace kelm::postgres
