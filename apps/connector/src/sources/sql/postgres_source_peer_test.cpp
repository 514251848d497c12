// The PostgreSQL query source against a real PostgreSQL server started by
// scripts/peers/postgres.sh: cursor pages cut at a shared value, a page of
// one value continued within it, restarts from the saved cursor, the
// read-only refusal of run-time sources and the cancelled time-out.
#include "sources/sql/postgres_source.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "sql/postgres/postgres_test_support.hpp"
#include "sources/sql/sql_cursor_store.hpp"

namespace kelm::sources::sql {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPostgresLogTarget = "kelm_loom::adapters::postgres";

class PgSourcePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!postgres::testing::initdb_installed()) return;
        env_ = new std::map<std::string, std::string>(postgres::testing::start_peer());
    }
    static void TearDownTestSuite() {
        if (env_) postgres::testing::stop_peer(*env_);
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        if (!env_) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
        ASSERT_TRUE(env_->contains("PG_PEER_PORT")) << "peer script failed";
        ASSERT_NO_FATAL_FAILURE(open_pool());
        dir_ = fs::temp_directory_path() /
               ("kelm-pgsrc-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        set_adapters_data_dir(dir_);
        exec("DROP TABLE IF EXISTS t CASCADE");
        exec("CREATE TABLE t (id int PRIMARY KEY, ts int)");
    }
    // A new pool: its connections take the database's settings as they are now.
    void open_pool() {
        postgres::PostgresConfig c;
        c.enabled = true;
        c.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres", env_->at("PG_PEER_USER"),
                            env_->at("PG_PEER_PASSWORD"), env_->at("PG_PEER_PORT"));
        c.sslmode = postgres::PostgresSslMode::disable;
        auto pool = postgres::build_postgres_config(c);
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_.reset();
        pool_.emplace(*pool);
    }
    void TearDown() override {
        set_adapters_data_dir(".");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void exec(const std::string& sql) {
        auto conn = pool_->get();
        ASSERT_TRUE(conn);
        PGresult* r = PQexec(conn->native(), sql.c_str());
        const auto status = PQresultStatus(r);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        PQclear(r);
    }
    // Inserts (id, ts) rows; a missing ts is NULL.
    void rows(const std::vector<std::pair<int, std::optional<int>>>& values) {
        for (const auto& [id, ts] : values)
            exec(fmt::format("INSERT INTO t VALUES ({}, {})", id, ts ? std::to_string(*ts) : "NULL"));
    }
    static postgres::PostgresQuery query(std::string sql, std::optional<std::string> cursor = "ts") {
        postgres::PostgresQuery q;
        q.id = "q1";
        q.query = std::move(sql);
        q.cursor_column = std::move(cursor);
        return q;
    }
    static std::vector<int> ids(const std::vector<AckedRecord>& records) {
        std::vector<int> out;
        for (const auto& r : records) out.push_back(r.record.metadata.at("raw").at("id").get<int>());
        return out;
    }
    static void settle(std::vector<AckedRecord>& records, core::AckOutcome outcome = core::AckOutcome::Done) {
        for (auto& r : records)
            if (r.ack) r.ack->settle(outcome);
    }

    static std::map<std::string, std::string>* env_;
    std::optional<postgres::PgPool> pool_;
    fs::path dir_;
};
std::map<std::string, std::string>* PgSourcePeer::env_ = nullptr;

// Pages of 3 rows over ts 1,2,2,2,2,3,4 and a NULL: the first page leaves
// the cut-off value 2, the next page is all 2 and is read within 2 with an
// offset, then the walk goes on after 2. Every row arrives exactly once.
TEST_F(PgSourcePeer, PagesKeepEveryRowOfASharedValue) {
    rows({{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 4}, {8, std::nullopt}});
    auto state = make_postgres_query_state(query("SELECT * FROM t"));
    const SqlQueryLimits limits{std::chrono::seconds(30), 3};
    std::vector<std::vector<int>> runs;
    std::multiset<int> seen;
    for (int run = 0; run < 6; ++run) {
        auto records = run_postgres_query(*pool_, state, false, limits);
        ASSERT_FALSE(state.last_error) << *state.last_error;
        auto got = ids(records);
        std::sort(got.begin(), got.end());
        runs.push_back(got);
        seen.insert(got.begin(), got.end());
        settle(records);
    }
    EXPECT_EQ(runs[0], (std::vector<int>{1}));
    EXPECT_EQ(runs[1], (std::vector<int>{2, 3, 4})) << "the rows of 2 in the order of their text";
    EXPECT_EQ(runs[2], (std::vector<int>{5}));
    EXPECT_EQ(runs[3], (std::vector<int>{6, 7}));
    EXPECT_TRUE(runs[4].empty());
    EXPECT_EQ(seen, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(load_sql_cursor("postgres:q1"), "4");
    EXPECT_EQ(state.data_points, 7u);
}

// Values the server takes as one though their texts differ (a numeric's
// scale, a float's sign of zero, an interval's units, a case-insensitive
// text's case): pages of 3 keep them
// together, and every row arrives exactly once.
TEST_F(PgSourcePeer, ValuesEqualButWrittenApartAreOneValue) {
    struct Case {
        const char* type;
        std::vector<const char*> values;
    } cases[] = {
        {"numeric", {"1", "2", "2.0", "2.00", "3"}},
        {"numeric", {"1", "1.5", "1.50", "1.500", "1.5000"}},
        {"float8", {"-1", "0", "-0", "0", "-0", "1"}},
        {"float4", {"-1", "-0", "0", "-0", "0", "1"}},
        {"interval", {"1 hour", "1 day", "24 hours", "1 day", "2 days"}},
        {"citext", {"a", "b", "B", "c"}},
        {"citext", {"a", "Ab", "aB", "AB", "ab", "b"}},
        // A bit string longer than one bit is read back whole.
        {"bit(4)", {"0001", "0010", "0010", "0100", "1000"}},
    };
    exec("CREATE EXTENSION IF NOT EXISTS citext");
    for (const auto& [type, values] : cases) {
        const std::string name = fmt::format("{}-{}", type, values[1]);
        SCOPED_TRACE(name);
        exec("DROP TABLE IF EXISTS n");
        exec(fmt::format("CREATE TABLE n (id int PRIMARY KEY, ts {})", type));
        std::multiset<int> all;
        for (std::size_t i = 0; i < values.size(); ++i) {
            exec(fmt::format("INSERT INTO n VALUES ({}, '{}')", i + 1, values[i]));
            all.insert(static_cast<int>(i + 1));
        }
        set_adapters_data_dir(dir_ / name);
        fs::create_directories(dir_ / name);
        auto state = make_postgres_query_state(query("SELECT * FROM n"));
        const SqlQueryLimits limits{std::chrono::seconds(30), 3};
        std::multiset<int> seen;
        for (int run = 0; run < 8; ++run) {
            auto records = run_postgres_query(*pool_, state, false, limits);
            ASSERT_FALSE(state.last_error) << *state.last_error;
            const auto got = ids(records);
            seen.insert(got.begin(), got.end());
            settle(records);
        }
        EXPECT_EQ(seen, all);
    }
}

// The database's own display settings are the administrator's: a date
// style naming the zone by an abbreviation read back as another zone, or
// floats written short, would move the saved cursor off the value it came
// from, skipping rows or reading one again on every run, and would change
// the floats delivered. Its date order stays what the user's SQL reads.
TEST_F(PgSourcePeer, TheDatabasesDisplaySettingsLeaveCursorsAndValuesExact) {
    struct Case {
        const char* settings;
        const char* type;
        std::vector<const char*> first;
        std::vector<const char*> later;
    } cases[] = {
        {"SET extra_float_digits = 0", "float8", {"0.3", "0.30000000000000004"}, {}},
        {"SET extra_float_digits = 0", "float8", {"0.12345678901234566"}, {"0.12345678901234568", "0.2"}},
        {"SET DateStyle = 'ISO, DMY'",
         "timestamptz",
         {"2024-03-04 10:00Z"},
         {"2024-03-04 11:00Z", "2024-03-04 13:00Z"}},
        {"SET DateStyle = 'SQL, DMY'",
         "timestamptz",
         {"2024-03-04 10:00Z"},
         {"2024-03-04 11:00Z", "2024-03-04 13:00Z"}},
        {"SET DateStyle = 'Postgres, MDY'", "timestamptz", {"2024-03-04 10:00Z"}, {"2024-03-04 11:00Z"}},
        {"SET DateStyle = 'German'", "timestamp", {"2024-03-04 10:00"}, {"2024-03-04 11:00"}},
    };
    for (const auto& c : cases) {
        const std::string name = fmt::format("{} {} {}", c.settings, c.type, c.first.front());
        SCOPED_TRACE(name);
        exec(fmt::format("ALTER DATABASE postgres {}", c.settings));
        exec("ALTER DATABASE postgres SET TimeZone = 'Asia/Kolkata'");
        ASSERT_NO_FATAL_FAILURE(open_pool());
        exec("DROP TABLE IF EXISTS n");
        exec(fmt::format("CREATE TABLE n (id int PRIMARY KEY, ts {})", c.type));
        int id = 0;
        std::map<int, std::string> inserted;
        const auto insert = [&](const std::vector<const char*>& values) {
            for (const char* v : values) {
                exec(fmt::format("INSERT INTO n VALUES ({}, '{}')", ++id, v));
                inserted[id] = v;
            }
        };
        insert(c.first);
        set_adapters_data_dir(dir_ / std::to_string(&c - cases));
        fs::create_directories(dir_ / std::to_string(&c - cases));
        auto state = make_postgres_query_state(query("SELECT * FROM n"));
        std::multiset<int> seen;
        for (int run = 0; run < 3; ++run) {
            auto records = run_postgres_query(*pool_, state, false);
            ASSERT_FALSE(state.last_error) << *state.last_error;
            for (const auto& r : records) {
                const auto& raw = r.record.metadata.at("raw");
                const int got = raw.at("id").get<int>();
                seen.insert(got);
                if (std::string(c.type) == "float8")
                    EXPECT_EQ(raw.at("ts").get<double>(), std::stod(inserted[got])) << "row " << got;
            }
            settle(records);
            if (run == 0) insert(c.later);
        }
        std::multiset<int> all;
        for (const auto& [i, v] : inserted) all.insert(i);
        EXPECT_EQ(seen, all);
        if (std::string(c.settings).find("DMY") != std::string::npos) {
            auto conn = pool_->get();
            ASSERT_TRUE(conn);
            PGresult* r = PQexec(conn->native(), "SELECT ('04/03/2024'::date = DATE '2024-03-04')::text");
            EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), "true") << "the database's date order holds";
            PQclear(r);
        }
        exec("ALTER DATABASE postgres RESET ALL");
    }
    ASSERT_NO_FATAL_FAILURE(open_pool());
}

TEST_F(PgSourcePeer, FirstPageSortsNullsLast) {
    rows({{1, std::nullopt}, {2, 5}, {3, 6}});
    auto state = make_postgres_query_state(query("SELECT * FROM t"));
    auto records = run_postgres_query(*pool_, state, false);
    EXPECT_EQ(ids(records), (std::vector<int>{2, 3, 1}));
}

// Queries the wrapper must take as written: one ending in a line comment,
// one with a column named as the wrapper's row (q). Each row arrives whole,
// with and without a cursor.
TEST_F(PgSourcePeer, QueriesTheWrapperTakesAsWritten) {
    rows({{1, 1}, {2, 2}});
    const struct {
        const char* sql;
        nlohmann::json second;  // the second row's raw value
    } cases[] = {
        {"SELECT * FROM t ORDER BY id -- every row", {{"id", 2}, {"ts", 2}}},
        {"SELECT id, ts, 'bolt' AS q FROM t ORDER BY id", {{"id", 2}, {"ts", 2}, {"q", "bolt"}}},
    };
    for (const auto& c : cases)
        for (const std::optional<std::string> cursor :
             {std::optional<std::string>(), std::optional<std::string>("ts")}) {
            SCOPED_TRACE(std::string(c.sql) + ", " + cursor.value_or("no cursor"));
            auto wanted = query(c.sql, cursor);
            wanted.id = fmt::format("q{}", &c - cases);  // each its own saved cursor
            auto state = make_postgres_query_state(wanted);
            auto records = run_postgres_query(*pool_, state, false);
            ASSERT_FALSE(state.last_error) << *state.last_error;
            ASSERT_EQ(ids(records), (std::vector<int>{1, 2}));
            EXPECT_EQ(records[1].record.metadata.at("raw"), c.second);
            settle(records);
        }
}

// Unsettled rows are read again after a restart: the saved cursor only
// covers values whose rows all settled.
TEST_F(PgSourcePeer, RestartResumesFromTheLastSettledValue) {
    rows({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    {
        auto state = make_postgres_query_state(query("SELECT * FROM t"));
        auto records = run_postgres_query(*pool_, state, false);
        ASSERT_EQ(ids(records), (std::vector<int>{1, 2, 3, 4}));
        records[0].ack->settle(core::AckOutcome::Done);
        records[1].ack->settle(core::AckOutcome::Done);
        records[3].ack->settle(core::AckOutcome::Done);
        EXPECT_EQ(state.progress->saved(), "2");
        // The process ends with row 3 in flight.
        records[2].ack.reset();
    }
    EXPECT_EQ(load_sql_cursor("postgres:q1"), "2");
    auto state = make_postgres_query_state(query("SELECT * FROM t"));
    auto records = run_postgres_query(*pool_, state, false);
    EXPECT_EQ(ids(records), (std::vector<int>{3, 4}));
}

// A standby builds its sources at its own start; the active node moves the
// cursor of the state directory they share until the standby is promoted.
// Its start reads on from the cursor as it is then, not as it was.
TEST_F(PgSourcePeer, AStartReadsOnFromTheCursorAsItIsSavedThen) {
    rows({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    save_sql_cursor("postgres:q1", "1");
    std::vector<SqlQueryState> queries;
    queries.push_back(make_postgres_query_state(query("SELECT * FROM t")));
    PostgresAdapter adapter("postgres", std::move(queries), *pool_, false);
    save_sql_cursor("postgres:q1", "3");  // the active node read on meanwhile
    ASSERT_TRUE(adapter.start());
    auto records = adapter.read_or_poll(true);
    ASSERT_TRUE(records) << records.error().chain();
    EXPECT_EQ(ids(*records), (std::vector<int>{4}));
    settle(*records);
    EXPECT_EQ(load_sql_cursor("postgres:q1"), "4");
}

TEST_F(PgSourcePeer, RetryReadsTheRowsAgainInTheNextRun) {
    rows({{1, 1}, {2, 2}});
    auto state = make_postgres_query_state(query("SELECT * FROM t"));
    auto records = run_postgres_query(*pool_, state, false);
    records[0].ack->settle(core::AckOutcome::Done);
    records[1].ack->settle(core::AckOutcome::Retry);
    EXPECT_EQ(ids(run_postgres_query(*pool_, state, false)), (std::vector<int>{2}));
}

// A run-time source cannot write through its query (here a function that
// deletes, called from a SELECT); the rows stay.
TEST_F(PgSourcePeer, RunTimeSourcesRunReadOnly) {
    rows({{1, 1}});
    exec("CREATE OR REPLACE FUNCTION wipe() RETURNS SETOF t AS 'DELETE FROM t RETURNING *' LANGUAGE sql");
    for (const auto* cursor : {"", "ts"}) {
        SCOPED_TRACE(cursor);
        auto state = make_postgres_query_state(
            query("SELECT * FROM wipe()", *cursor ? std::optional<std::string>(cursor) : std::nullopt));
        auto records = run_postgres_query(*pool_, state, true);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].record.status.state, core::RunState::offline);
        EXPECT_EQ(state.last_error, "q1 query failed: query failed: cannot execute DELETE in a read-only transaction");
    }
    auto count = make_postgres_query_state(query("SELECT * FROM t", std::nullopt));
    EXPECT_EQ(run_postgres_query(*pool_, count, true).size(), 1u);
}

// What a run-time query sets for its session, or the session lock it takes,
// stays with it: the pool's next user (a sink's insert, another session's
// lock) finds the connection as the pool made it, whether the query
// succeeded or failed after taking it.
TEST_F(PgSourcePeer, ARunTimeQueryLeavesNothingOnItsConnection) {
    exec("CREATE TABLE IF NOT EXISTS readings (v int)");
    const char* queries[] = {
        "SELECT set_config('default_transaction_read_only', 'on', false) AS x",
        "SELECT set_config('search_path', 'pg_catalog', false) AS x",
        "SELECT pg_advisory_lock(4242) AS x",
        "SELECT pg_advisory_lock(4242) AS x, 1 / 0 AS y",
    };
    for (const char* sql : queries) {
        SCOPED_TRACE(sql);
        for (int i = 0; i < 8; ++i) {  // every connection of the pool
            auto state = make_postgres_query_state(query(sql, std::nullopt));
            (void)run_postgres_query(*pool_, state, true);
        }
        exec("INSERT INTO readings VALUES (1)");
        // Another session, apart from the pool's.
        PGconn* other =
            PQconnectdb(fmt::format("host=127.0.0.1 port={} user={} password={} dbname=postgres",
                                    env_->at("PG_PEER_PORT"), env_->at("PG_PEER_USER"), env_->at("PG_PEER_PASSWORD"))
                            .c_str());
        ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
        PGresult* r = PQexec(other, "SELECT pg_try_advisory_lock(4242)");
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        EXPECT_STREQ(PQgetvalue(r, 0, 0), "t");
        PQclear(r);
        PQfinish(other);
    }
}

TEST_F(PgSourcePeer, FailuresInTheirOrder) {
    struct Case {
        std::string sql;
        std::optional<std::string> cursor;
        std::string error;
    };
    exec(R"(DROP TYPE IF EXISTS "odd type"; CREATE TYPE "odd type" AS ENUM ('a'))");
    const std::vector<Case> cases = {
        {"SELECT * FROM t", "ts-1", "q1 query failed: invalid cursor_column 'ts-1'"},
        {"SELECT * FROM t", "nope",
         "q1 query failed: cursor_column 'nope' lookup failed: column q.nope does not exist"},
        {"SELECT id, 'a'::\"odd type\" AS ts FROM t", "ts",
         "q1 query failed: unsupported cursor_column type 'odd type'"},
        {"SELECT * FROM t;", std::nullopt, "q1 query failed: query failed: syntax error at or near \";\""},
    };
    for (const auto& c : cases) {
        auto state = make_postgres_query_state(query(c.sql, c.cursor));
        auto records = run_postgres_query(*pool_, state, false);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].record.source, "postgres");
        ASSERT_TRUE(state.last_error);
        EXPECT_TRUE(state.last_error->starts_with(c.error)) << *state.last_error;
        EXPECT_FALSE(state.connected);
    }
}

// row_to_json writes a number beyond double range bare, and the JSON reader
// refuses it: that row is left out with a warning naming it and the reader's
// error, never handed on as null; the rows around it arrive, and with a cursor
// the walk moves past it instead of reading it again at every run.
TEST_F(PgSourcePeer, UnreadableRowIsSkippedWithAWarning) {
    rows({{1, 1}, {2, 2}, {3, 3}});
    // The reader stops after the 401 digits of 1e400, behind the row's text before it.
    const auto refused = [](std::string_view before, int row) {
        return fmt::format(
            "warning: q1 query: row {} skipped: cannot read the row: number out of range at line 1 column {}", row,
            before.size() + 401);
    };
    struct Case {
        std::string sql;
        std::optional<std::string> cursor;
        std::vector<int> ids;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"SELECT 1e400::numeric AS n", std::nullopt, {}, refused(R"({"n":)", 1)},
        {"SELECT id, CASE WHEN id = 2 THEN 1e400::numeric END AS n FROM t ORDER BY id", std::nullopt, {1, 3},
         refused(R"({"id":2,"n":)", 2)},
        {"SELECT id, ts, CASE WHEN id = 2 THEN 1e400::numeric END AS n FROM t", "ts", {1, 3},
         refused(R"({"id":2,"ts":2,"n":)", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        core::test_support::LogCapture log(kPostgresLogTarget);
        auto state = make_postgres_query_state(query(c.sql, c.cursor));
        auto records = run_postgres_query(*pool_, state, false);
        EXPECT_FALSE(state.last_error) << *state.last_error;
        EXPECT_TRUE(state.connected);
        for (const auto& r : records) ASSERT_TRUE(r.record.metadata.at("raw").is_object()) << "a row went on as null";
        EXPECT_EQ(ids(records), c.ids);
        EXPECT_EQ(state.data_points, c.ids.size());
        std::vector<std::string> warnings;
        for (const auto& line : log.lines())
            if (line.starts_with("warning: ")) warnings.push_back(line);
        EXPECT_EQ(warnings, (std::vector<std::string>{c.warning}));
        if (!c.cursor) continue;
        settle(records);
        EXPECT_EQ(load_sql_cursor("postgres:q1"), "3");
        EXPECT_TRUE(run_postgres_query(*pool_, state, false).empty()) << "the refused row is read again";
    }
}

// The abandoned statement is cancelled on the server, and the connection
// comes back to the pool idle and usable.
TEST_F(PgSourcePeer, TimeOutCancelsOnTheServer) {
    auto state = make_postgres_query_state(query("SELECT 1 AS id, pg_sleep(20) AS s", std::nullopt));
    const auto started = std::chrono::steady_clock::now();
    auto records = run_postgres_query(*pool_, state, true, {std::chrono::milliseconds(300), 10000});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(state.last_error, "q1 query failed: timed out after 30s");
    auto check = make_postgres_query_state(
        query("SELECT count(*) AS id FROM pg_stat_activity WHERE query LIKE '%pg_sleep(20)%' AND state = 'active' "
              "AND pid <> pg_backend_pid()",
              std::nullopt));
    auto active = run_postgres_query(*pool_, check, false);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].record.metadata.at("raw").at("id"), 0);
}

}  // namespace
}  // namespace kelm::sources::sql
