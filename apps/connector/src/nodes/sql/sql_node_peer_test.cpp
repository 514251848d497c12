// The sql node against a real PostgreSQL server (scripts/peers/postgres.sh):
// both modes and their settings, values bound as parameters, the server's
// errors sorted into retries and failures, the time allowance and a
// connection the server ends; and against a stand-in server that stalls.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "nodes/sql/sql_exec.hpp"
#include "nodes/sql/sql_node_pool.hpp"
#include "nodes/sql/sql_node_run.hpp"
#include "nodes/sql/sql_node_test_support.hpp"
#include "sql/postgres/postgres_test_support.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

using nlohmann::json;
using testing::built;
using testing::failure_message;
using testing::passed_record;
using testing::run_step;

// One server and one pool serve the whole suite, while SetUp rebuilds the tables before each test.
// A null `pool_` means that there is no usable server, and the tests are then skipped. Settings
// changed on the server itself outlive a test and must be put back by it.
class SqlPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!postgres::testing::initdb_installed()) return;
        env_ = new std::map<std::string, std::string>(postgres::testing::start_peer());
        // `env_` stays set here, so that TearDownTestSuite still calls stop_peer for a start that
        // gave no port.
        if (!env_->contains("PG_PEER_PORT")) return;
        postgres::PostgresConfig section;
        section.enabled = true;
        section.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres", (*env_)["PG_PEER_USER"],
                                  (*env_)["PG_PEER_PASSWORD"], (*env_)["PG_PEER_PORT"]);
        section.sslmode = postgres::PostgresSslMode::disable;
        auto pool = postgres::build_postgres_config(section);
        // When the settings are refused `pool_` stays null, which SetUp reads as a reason to skip.
        if (pool) pool_ = new std::shared_ptr<SqlNodePool>(std::make_shared<SqlNodePool>(std::move(*pool)));
    }
    static void TearDownTestSuite() {
        // The pool goes before the server is stopped. After an early return from the suite's setup
        // this deletes a null pointer, which does nothing.
        delete pool_;
        pool_ = nullptr;
        if (env_) postgres::testing::stop_peer(*env_);
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so exec and node may
        // dereference `pool_` unchecked.
        if (!pool_) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed or did not start";
        // All statements go in one PQexec and so form one transaction: a failing one undoes the
        // rest. Tables are dropped before the types their columns use, as DROP TYPE and DROP
        // DOMAIN refuse a type still in use. The domain must be written public.int4, because a
        // bare int4 finds the built-in type first. Afterwards t holds three rows, odd one, notes
        // and counts none.
        exec(
            "DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS notes; DROP TABLE IF EXISTS odd;"
            "CREATE TABLE t (id int PRIMARY KEY, name text, amount numeric, at timestamptz, tag uuid, addr inet);"
            "INSERT INTO t VALUES (1, 'a', 1.5, '2024-05-01T10:00:00Z', NULL, '10.0.0.1'),"
            "(2, 'b', 2, NULL, NULL, NULL), (3, 'c', 3, NULL, NULL, NULL);"
            "CREATE TABLE notes (id serial PRIMARY KEY, body text);"
            "CREATE OR REPLACE FUNCTION raise_state(code text) RETURNS int LANGUAGE plpgsql AS "
            "$f$ BEGIN RAISE EXCEPTION 'raised %', code USING ERRCODE = code; END $f$;"
            "DROP SCHEMA IF EXISTS app CASCADE; CREATE SCHEMA app;"
            "CREATE TYPE app.shift_kind AS ENUM ('day', 'night'); CREATE TABLE app.shifts (kind app.shift_kind);"
            "DROP TYPE IF EXISTS mood; CREATE TYPE mood AS ENUM ('ok');"
            "CREATE TABLE odd (id int, tags text[], at timetz, net cidr, m mood);"
            "INSERT INTO odd VALUES (1, '{a}', '10:00+02', '10.0.0.0/8', 'ok');"
            "DROP TABLE IF EXISTS counts; DROP DOMAIN IF EXISTS public.int4;"
            "CREATE DOMAIN public.int4 AS pg_catalog.int8 CHECK (VALUE >= 0); CREATE TABLE counts (v public.int4);");
    }

    // Runs SQL on a connection of its own, outside any node.
    static std::string exec(const std::string& sql) {
        // The connection comes from the pool the nodes use and is held until this function
        // returns, so a call made while a node runs needs a second one.
        auto conn = (*pool_)->pool().get();
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the next line leaves.
        EXPECT_TRUE(conn) << conn.error().message;
        if (!conn) return {};
        PGresult* r = PQexec(conn->native(), sql.c_str());
        const auto status = PQresultStatus(r);
        std::string out;
        // Copied before PQclear frees the result. Only the first column of the first row is read;
        // no rows, SQL NULL and an empty text all come back as "".
        if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
        EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        PQclear(r);
        return out;
    }

    static SqlRunNode node(SqlNodeSpec spec) { return SqlRunNode(built(std::move(spec)), nullptr, *pool_); }

    static std::map<std::string, std::string>* env_;
    static std::shared_ptr<SqlNodePool>* pool_;
};

std::map<std::string, std::string>* SqlPeer::env_ = nullptr;
std::shared_ptr<SqlNodePool>* SqlPeer::pool_ = nullptr;

// SetUp runs once for the whole table, so the rows share their data and their order matters. The
// comparison of `tags` with null must come before the update that clears `tags`: {a} is distinct
// from NULL and gives the row, a cleared column would give none.
TEST_F(SqlPeer, StoresWhatTheStatementReturns) {
    const struct {
        const char* name;
        // Fields left out take build_sql_node's defaults. The limit rows trace run_sql_job's
        // bound: 9223372036854775806 gives LIMIT 9223372036854775807, the largest bigint; one more
        // leaves the LIMIT out; for the largest uint64, adding one would wrap to LIMIT 0.
        SqlNodeSpec spec;
        json record;
        // The braces decide the JSON shape: {{"id", 1}} is one object, as `first` stores it, while
        // {{{"id", 1}}} is a list holding one row.
        json stored;  // the record after the step
    } cases[] = {
        {"rows in order under sql",
         {.id = "n", .query = "SELECT id, name FROM t WHERE id <= ${max} ORDER BY id"},
         {{"max", 2}},
         {{"max", 2}, {"sql", {{{"id", 1}, {"name", "a"}}, {{"id", 2}, {"name", "b"}}}}}},
        {"typed columns as JSON",
         {.id = "n", .query = "SELECT amount, at FROM t WHERE id = ${id}"},
         {{"id", "1"}},
         {{"id", "1"}, {"sql", {{{"amount", 1.5}, {"at", "2024-05-01T10:00:00+00:00"}}}}}},
        {"a column named as the row's wrapper",
         {.id = "n", .query = "SELECT id AS q, name FROM t WHERE id = 1"},
         json::object(),
         {{"sql", {{{"q", 1}, {"name", "a"}}}}}},
        {"first with no row",
         {.id = "n", .query = "SELECT id FROM t WHERE id > 9", .first = true},
         json::object(),
         {{"sql", nullptr}}},
        {"first of two within max_rows",
         {.id = "n", .query = "SELECT id FROM t WHERE id < 3 ORDER BY id", .first = true, .max_rows = 2},
         json::object(),
         {{"sql", {{"id", 1}}}}},
        {"exactly max_rows",
         {.id = "n", .query = "SELECT id FROM t WHERE id < 3 ORDER BY id", .max_rows = 2},
         json::object(),
         {{"sql", {{{"id", 1}}, {{"id", 2}}}}}},
        // No limit the server's bigint cannot hold, and none that wraps to no rows.
        {"max_rows just below the largest limit",
         {.id = "n", .query = "SELECT id FROM t ORDER BY id", .max_rows = 9'223'372'036'854'775'806u},
         json::object(),
         {{"sql", {{{"id", 1}}, {{"id", 2}}, {{"id", 3}}}}}},
        {"max_rows at the largest limit",
         {.id = "n", .query = "SELECT id FROM t ORDER BY id", .max_rows = 9'223'372'036'854'775'807u},
         json::object(),
         {{"sql", {{{"id", 1}}, {{"id", 2}}, {{"id", 3}}}}}},
        {"the largest max_rows",
         {.id = "n", .query = "SELECT id FROM t ORDER BY id", .max_rows = std::numeric_limits<std::uint64_t>::max()},
         json::object(),
         {{"sql", {{{"id", 1}}, {{"id", 2}}, {{"id", 3}}}}}},
        // A statement may end in a line comment.
        {"query ending in a comment",
         {.id = "n", .query = "SELECT id FROM t WHERE id < 3 ORDER BY id -- the first two"},
         json::object(),
         {{"sql", {{{"id", 1}}, {{"id", 2}}}}}},
        {"query ending in an empty comment",
         {.id = "n", .query = "SELECT id FROM t WHERE id = 1 --"},
         json::object(),
         {{"sql", {{{"id", 1}}}}}},
        {"execute ending in a comment",
         {.id = "n", .query = "UPDATE t SET name = name -- touch every row", .mode = "execute"},
         json::object(),
         {{"sql", {{"rows_affected", 3}}}}},
        {"into replaces the field",
         {.id = "n", .query = "SELECT 1 AS one", .into = "result"},
         {{"result", "old"}, {"keep", true}},
         {{"result", {{{"one", 1}}}}, {"keep", true}}},
        {"read-only query",
         {.id = "n", .query = "SELECT count(*) AS c FROM t", .read_only = true},
         json::object(),
         {{"sql", {{{"c", 3}}}}}},
        {"execute counts rows and ignores first and max_rows",
         {.id = "n",
          .query = "UPDATE t SET name = name WHERE id < ${n}",
          .mode = "execute",
          .first = true,
          .max_rows = 1},
         {{"n", 3}},
         {{"n", 3}, {"sql", {{"rows_affected", 2}}}}},
        {"execute matching nothing",
         {.id = "n", .query = "DELETE FROM t WHERE id = ${n}", .mode = "execute"},
         {{"n", 99}},
         {{"n", 99}, {"sql", {{"rows_affected", 0}}}}},
        {"optional missing value binds NULL",
         {.id = "n", .query = "SELECT ${gone?}::text IS NULL AS is_null"},
         json::object(),
         {{"sql", {{{"is_null", true}}}}}},
        // Types the node cannot bind still take a null, and the statement
        // that runs is the one written.
        {"null compared with an array",
         {.id = "n", .query = "SELECT id FROM odd WHERE tags IS DISTINCT FROM ${x?}"},
         json::object(),
         {{"sql", {{{"id", 1}}}}}},
        {"null into an array",
         {.id = "n", .query = "UPDATE odd SET tags = ${x?}", .mode = "execute"},
         json::object(),
         {{"sql", {{"rows_affected", 1}}}}},
        {"null into a time with zone, where the row is named",
         {.id = "n", .query = "UPDATE odd SET at = ${x?} WHERE id = ${id}", .mode = "execute"},
         {{"id", 1}},
         {{"id", 1}, {"sql", {{"rows_affected", 1}}}}},
        {"null into an address and an enum",
         {.id = "n", .query = "UPDATE odd SET net = ${x?}, m = ${y?}", .mode = "execute"},
         json::object(),
         {{"sql", {{"rows_affected", 1}}}}},
        {"cast makes an unsupported type bindable",
         {.id = "n", .query = "SELECT id FROM t WHERE addr = ${a}::text::inet"},
         {{"a", "10.0.0.1"}},
         {{"a", "10.0.0.1"}, {"sql", {{{"id", 1}}}}}},
        {"values of several types",
         {.id = "n",
          .query = "SELECT ${u}::uuid AS u, ${d}::date AS d, ${m} + amount AS m "
                   "FROM t WHERE id = 1"},
         {{"u", "123E4567-E89B-12D3-A456-426614174000"}, {"d", "2024-05-01T23:30:00-02:00"}, {"m", "-0.50"}},
         {{"u", "123E4567-E89B-12D3-A456-426614174000"},
          {"d", "2024-05-01T23:30:00-02:00"},
          {"m", "-0.50"},
          {"sql", {{{"u", "123e4567-e89b-12d3-a456-426614174000"}, {"d", "2024-05-02"}, {"m", 1.0}}}}}},
    };
    for (const auto& c : cases) {
        // In the row with several types each value is bound by its inferred type: 23:30 at -02:00
        // is 01:30 UTC on the next day, so the date is 2024-05-02, and "-0.50" plus the amount 1.5
        // gives 1.0. The record's own fields keep the text they came with.
        const auto out = run_step(node(c.spec), c.record);
        // The message is asked for both as a permanent failure and as a retry, since either may
        // stand in place of the record.
        EXPECT_EQ(passed_record(out), c.stored)
            << c.name << ": " << failure_message(out, false) << failure_message(out, true);
    }
    // `rows_affected` counts a row whatever was written to it, so this checks that the three
    // updates really stored NULL in all four columns.
    EXPECT_EQ(exec("SELECT count(*) FROM odd WHERE tags IS NULL AND at IS NULL AND net IS NULL AND m IS NULL"), "1");
}

// Each refusal must arrive as a permanent failure with its exact text. A refused job does not
// reach COMMIT, so its transaction is rolled back, and the counts at the end check that no row was
// stored.
TEST_F(SqlPeer, RefusesWhatItCannotDo) {
    // Compiling a statement cannot easily give this mismatch, so a parameter is added to the built
    // node by hand. The record does hold x; what fails is the comparison of the server's 0
    // parameters with the job's 1 value.
    SqlNode mismatched = built({.id = "n", .query = "SELECT 1 AS one"});
    mismatched.params.push_back(SqlParam{SqlParam::Path{"x", false}});
    const auto mismatch = run_step(SqlRunNode(std::move(mismatched), nullptr, *pool_), {{"x", 1}});
    EXPECT_EQ(failure_message(mismatch, false),
              "sql node 'n': the statement takes 0 parameter(s) but 1 placeholder(s) were found");

    const struct {
        const char* name;
        SqlNodeSpec spec;
        json record;
        std::string message;
    } cases[] = {
        {"more than max_rows",
         {.id = "n", .query = "SELECT id FROM t", .max_rows = 2},
         json::object(),
         "sql node 'n': the query returned more than max_rows (2) rows: narrow it or raise `max_rows`"},
        {"more than max_rows with first",
         {.id = "n", .query = "SELECT id FROM t", .first = true, .max_rows = 2},
         json::object(),
         "sql node 'n': the query returned more than max_rows (2) rows: narrow it or raise `max_rows`"},
        {"unsupported parameter type",
         {.id = "n", .query = "SELECT id FROM t WHERE addr = ${a}"},
         {{"a", "10.0.0.1"}},
         "sql node 'n': a inet parameter: this type is not supported as a bound value: cast it in the SQL, e.g. "
         "${x}::text::inet"},
        // The suggested cast must name a type of another schema with it.
        {"unsupported parameter type of another schema",
         {.id = "n", .query = "INSERT INTO app.shifts (kind) VALUES (${k})", .mode = "execute"},
         {{"k", "day"}},
         "sql node 'n': a app.shift_kind parameter: this type is not supported as a bound value: cast it in the "
         "SQL, e.g. ${x}::text::app.shift_kind"},
        {"unsupported parameter type of the public schema",
         {.id = "n", .query = "SELECT ${m}::mood AS m"},
         {{"m", "ok"}},
         "sql node 'n': a mood parameter: this type is not supported as a bound value: cast it in the SQL, e.g. "
         "${x}::text::mood"},
        // Its name is one the node binds, its type is not: the catalogue's
        // name for it says "int4".
        {"a domain named like a type the node binds",
         {.id = "n", .query = "INSERT INTO counts (v) VALUES (${v})", .mode = "execute"},
         {{"v", 7}},
         "sql node 'n': a int4 parameter: this type is not supported as a bound value: cast it in the SQL, e.g. "
         "${x}::text::int4"},
        {"value the encoder refuses",
         {.id = "n", .query = "SELECT id FROM t WHERE id = ${id}"},
         {{"id", 3.5}},
         "sql node 'n': a int4 parameter: 3.5 is not a whole number"},
        {"write in a read-only transaction",
         {.id = "n", .query = "SELECT nextval('notes_id_seq') AS id", .read_only = true},
         json::object(),
         "sql node 'n': cannot execute nextval() in a read-only transaction (SQLSTATE 25006)"},
        {"syntax error",
         {.id = "n", .query = "SELEC 1", .mode = "execute"},
         json::object(),
         "sql node 'n': syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
        {"unique violation",
         {.id = "n", .query = "INSERT INTO t (id) VALUES (${id})", .mode = "execute"},
         {{"id", 1}},
         "sql node 'n': duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)"},
        // row_to_json writes the 401 digits bare; the reader stops after them, behind {"n":.
        {"a row the JSON reader refuses, with its error",
         {.id = "n", .query = "SELECT 1e400::numeric AS n"},
         json::object(),
         "sql node 'n': cannot read the row: number out of range at line 1 column 406"},
    };
    // With max_rows 2 the server is asked for LIMIT 3 and t has three rows, so 3 > 2 refuses, also
    // with `first`, which is applied after the count. The unreadable row ends at column 406: five
    // characters of {"n": and then 401 digits.
    for (const auto& c : cases) {
        const auto out = run_step(node(c.spec), c.record);
        EXPECT_EQ(failure_message(out, false), c.message) << c.name;
    }
    // The rejected duplicate key and the syntax error left the three rows of SetUp as they were.
    EXPECT_EQ(exec("SELECT count(*) FROM t"), "3");
    // The value 7 would satisfy the domain's check, so an empty table shows that the refusal came
    // before the insert ran.
    EXPECT_EQ(exec("SELECT count(*) FROM counts"), "0");
}

// raise_state raises an error with the given SQLSTATE, so codes such as 57P01 and 08006 arrive
// while the connection is in fact still open. The sorting must follow from the code alone.
TEST_F(SqlPeer, SortsServerErrorsIntoRetriesAndFailures) {
    const struct {
        const char* code;
        bool retry;
    } cases[] = {
        {"40001", true}, {"40P01", true},  {"57P01", true},  {"57P03", true},  {"08006", true},
        {"53300", true}, {"23505", false}, {"42601", false}, {"57P02", false},
    };
    // One node serves every row of the table; the code reaches the function as a bound text
    // parameter.
    const auto raise = node({.id = "n", .query = "SELECT raise_state(${code})"});
    for (const auto& c : cases) {
        const auto out = run_step(raise, {{"code", c.code}});
        EXPECT_EQ(failure_message(out, c.retry), fmt::format("sql node 'n': raised {} (SQLSTATE {})", c.code, c.code))
            << c.code;
    }
}

TEST_F(SqlPeer, RecordValuesNeverBecomeStatementText) {
    // This text closes a string literal and the VALUES list, then drops the table. Spliced into
    // the statement it would run as SQL; bound as $1 it is only a value.
    const std::string hostile = "x'); DROP TABLE notes; --";
    const auto insert = node({.id = "n", .query = "INSERT INTO notes (body) VALUES (${body})", .mode = "execute"});
    EXPECT_EQ(passed_record(run_step(insert, {{"body", hostile}})),
              json({{"body", hostile}, {"sql", {{"rows_affected", 1}}}}));
    // The stored body must equal the input character for character, so escaping or trimming on the
    // way would show here too.
    EXPECT_EQ(exec("SELECT body FROM notes"), hostile);
    EXPECT_EQ(exec("SELECT count(*) FROM pg_tables WHERE tablename = 'notes'"), "1");
}

// A COMMIT that waits for a synchronous standby past its grace is cancelled
// out of that wait only and answers that it committed: the record passes
// with its row stored once, not retried to store it again.
TEST_F(SqlPeer, ACommitCancelledOutOfItsStandbyWaitCounts) {
    // Sets the server's standby names and waits until a session reports them. An ASSERT in here
    // ends only the lambda, not the test, so the caller still goes on to set up the reset below.
    const auto standby = [](const char* names) {
        // ALTER SYSTEM is refused inside a transaction block, and several statements in one PQexec
        // form one, so the change and the reload are sent separately.
        exec(fmt::format("ALTER SYSTEM SET synchronous_standby_names = '{}'", names));
        exec("SELECT pg_reload_conf()");
        ASSERT_TRUE(core::test_support::wait_until([&] { return exec("SHOW synchronous_standby_names") == names; },
                                                   std::chrono::seconds(10)));
    };
    // No standby of this name connects, so a commit that wrote rows waits until it is cancelled.
    standby("nobody");
    // The setting lives in the server, not in the test. Restoring it in a destructor also covers
    // an early exit; otherwise the commit in the next test's SetUp would wait for the same
    // standby.
    struct Reset {
        std::function<void()> back;
        ~Reset() { back(); }
    } reset{[&] { standby(""); }};
    // The allowance ends after 100 ms and the commit grace 5 s later, so the cancel goes out about
    // 5.1 s into the run. The server then answers the COMMIT with success, and collect returns
    // that result although its limit had passed.
    const auto insert =
        node({.id = "n", .query = "INSERT INTO notes (body) VALUES ('once')", .mode = "execute", .timeout_ms = 100});
    const auto out = run_step(insert, json::object());
    EXPECT_EQ(passed_record(out), (json{{"sql", {{"rows_affected", 1}}}}));
    // One row and a passed record together: a reported time-out would have the insert run again.
    EXPECT_EQ(exec("SELECT count(*) FROM notes"), "1");
}

TEST_F(SqlPeer, GivesUpAtTheTimeAllowanceAndRollsBack) {
    // The mode must be execute: query mode wraps the text in WITH q AS (...), and PostgreSQL
    // accepts a data-modifying WITH only at the top level. The allowance of 5 is raised to the
    // minimum, which is why the message below says 100ms.
    const auto slow = node({.id = "n",
                            .query = "WITH w AS (INSERT INTO notes (body) VALUES ('late') RETURNING id) "
                                     "SELECT pg_sleep(30) FROM w",
                            .mode = "execute",
                            .timeout_ms = 5});
    const auto started = std::chrono::steady_clock::now();
    const auto out = run_step(slow, json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The cancelled statement ends with an error of its own, but collect reports the time-out
    // instead, so the record is retried rather than failed by that error's code.
    EXPECT_EQ(failure_message(out, true), "sql node 'n': timed out after 100ms");
    // The abandoned statement is cancelled and its transaction rolled back.
    const std::string still_running =
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' AND "
        "pid <> pg_backend_pid() AND state = 'active'";
    // Asks up to 100 times, 100 ms apart, so for about 10 s. The query excludes its own session,
    // whose text holds the same pattern, and idle sessions, which still show their last statement.
    for (int i = 0; i < 100 && exec(still_running) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Far shorter than the sleep: only a cancel ends it in time.
    EXPECT_EQ(exec(still_running), "0");
    // The insert ran before the sleep in the same transaction, so no row may be left after the
    // rollback.
    EXPECT_EQ(exec("SELECT count(*) FROM notes"), "0");
}

// The pool's sessions end a statement after what their options say (25 s
// unless the URL sets it): a node's longer allowance holds for its own
// statements.
TEST_F(SqlPeer, TheNodesAllowanceOutlastsTheSessionsStatementLimit) {
    // This test needs a pool of its own, as the limit is set when a session starts. The option in
    // the URL decodes to -c statement_timeout=200, in milliseconds.
    postgres::PostgresConfig section;
    section.enabled = true;
    section.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres?options=-c%20statement_timeout%3D200",
                              env_->at("PG_PEER_USER"), env_->at("PG_PEER_PASSWORD"), env_->at("PG_PEER_PORT"));
    section.sslmode = postgres::PostgresSslMode::disable;
    auto short_limit = postgres::build_postgres_config(section);
    ASSERT_TRUE(short_limit) << short_limit.error().chain();
    // The sleep of 500 ms is past the session's 200 ms but within the node's 3000 ms. run_sql_job
    // sets the transaction's limit to 3000 + 5000 = 8000 ms; without that the server would cancel
    // the statement. pg_sleep in FROM yields one row, hence the single n.
    const SqlRunNode sleeper(built({.id = "n", .query = "SELECT 1 AS n FROM pg_sleep(0.5)", .timeout_ms = 3000}),
                             nullptr, std::make_shared<SqlNodePool>(*short_limit));
    const auto out = run_step(sleeper, json::object());
    EXPECT_EQ(passed_record(out), (json{{"sql", json::array({{{"n", 1}}})}}));
}

// The wait for a free connection is part of the record's time: with the
// pool's one connection taken, the node gives up at its own allowance, not
// at the pool's wait of seconds.
TEST_F(SqlPeer, TheWaitForAConnectionEndsAtTheTimeAllowance) {
    postgres::PostgresConfig section;
    section.enabled = true;
    section.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres", env_->at("PG_PEER_USER"),
                              env_->at("PG_PEER_PASSWORD"), env_->at("PG_PEER_PORT"));
    section.sslmode = postgres::PostgresSslMode::disable;
    postgres::PgPoolLimits limits;
    // With one connection in all, the one held below leaves nothing for the node.
    limits.max_size = 1;
    auto one = postgres::build_postgres_config(section, limits);
    ASSERT_TRUE(one) << one.error().chain();
    auto shared = std::make_shared<SqlNodePool>(*one);
    // Held until the test ends, so both rounds of the loop find the pool empty.
    auto held = shared->pool().get();
    ASSERT_TRUE(held) << held.error().message;
    // Two allowances show that the wait follows the node's setting and is not a fixed time. The
    // bounds checked below are 3100 ms and 4500 ms, both under the pool's five seconds.
    for (const int timeout_ms : {100, 1500}) {
        SCOPED_TRACE(timeout_ms);
        const SqlRunNode waiting(built({.id = "n", .query = "SELECT 1", .timeout_ms = timeout_ms}), nullptr, shared);
        const auto started = std::chrono::steady_clock::now();
        const auto out = run_step(waiting, json::object());
        // The message must be the time-out, not "no database connection": run_sql_job checks the
        // deadline before it words the pool's error.
        EXPECT_EQ(failure_message(out, true), fmt::format("sql node 'n': timed out after {}ms", timeout_ms));
        // Well before the pool's own wait of five seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(timeout_ms + 3000));
    }
}

TEST_F(SqlPeer, ConnectionEndedByTheServerRetries) {
    // Looks for the sleeping statement every 100 ms and ends its session through a second
    // connection of the pool. Fifty tries take at least 5 s, longer than the 4 s sleep. The count
    // is "0" until a session matched and was told to terminate.
    std::thread killer([] {
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE "
                     "'%pg_sleep(4)%' AND pid <> pg_backend_pid()") != "0")
                return;
        }
    });
    // The default allowance of 10 s outlasts the sleep, so a time-out cannot be what ends this
    // run.
    const auto out = run_step(node({.id = "n", .query = "SELECT pg_sleep(4)"}), json::object());
    // Joined before the checks: destroying a thread that is still joinable ends the program.
    killer.join();
    // The server states its reason before it closes the connection, and collect still reads that
    // error after the input fails. Without it the message would be the plain "connection closed".
    EXPECT_EQ(failure_message(out, true),
              "sql node 'n': terminating connection due to administrator command (SQLSTATE 57P01)");
    // The pool drops the dead connection; the next record runs.
    EXPECT_EQ(passed_record(run_step(node({.id = "n", .query = "SELECT 1 AS one"}), json::object())),
              json({{"sql", {{{"one", 1}}}}}));
}

// A parameter of a type outside the node's own table is looked up in the
// catalogue, within the job's time allowance like every other statement.
// A COMMIT sent within the allowance but answered after it: the database
// did the work, so the job reports it done; a time-out here would have the
// record retried and the row inserted twice.
TEST(SqlStalledServer, ACommitAnsweredAfterTheAllowanceCounts) {
    using postgres::testing::backend_message;
    using postgres::testing::wire_int16;
    // ReadyForQuery with status T, inside a transaction; the last reply below ends with I, idle.
    const std::string in_transaction = backend_message('Z', "T");
    // One reply for each request of run_sql_job, in its order: start, prepare, describe, run,
    // commit. The describe reply announces zero parameters, matching the job's empty values. The
    // second list holds the delay of each reply, so only the COMMIT's answer is late.
    postgres::testing::StalledPgServer server(
        {
            backend_message('C', std::string("START TRANSACTION") + '\0') + in_transaction,
            backend_message('1') + in_transaction,
            backend_message('t', wire_int16(0)) + backend_message('n') + in_transaction,
            backend_message('2') + backend_message('n') + backend_message('C', std::string("INSERT 0 1") + '\0') +
                in_transaction,
            backend_message('C', std::string("COMMIT") + '\0') + backend_message('Z', "I"),
        },
        {{}, {}, {}, {}, std::chrono::milliseconds(400)});
    ASSERT_TRUE(server.bound());
    auto pool = postgres::build_postgres_config(server.section());
    ASSERT_TRUE(pool) << pool.error().chain();
    // The deadline is 200 ms away and the COMMIT's answer takes 400 ms, so it comes after the
    // deadline but well within the 5 s of grace. As `query` is false, the count is read from the
    // command tag: "INSERT 0 1" gives 1.
    const SqlJob job{.node_id = "n",
                     .sql = "INSERT INTO t VALUES (1)",
                     .query = false,
                     .deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200),
                     .timeout = std::chrono::milliseconds(200)};
    // The lambda owns copies of the pool handle and the job, so a call that outlasts the 30 s does
    // not refer to this test's locals.
    auto done = postgres::testing::answer_within(std::chrono::seconds(30),
                                                 [shared = *pool, job]() mutable { return run_sql_job(shared, job); });
    ASSERT_TRUE(done);
    const auto* value = std::get_if<nlohmann::json>(&*done);
    ASSERT_TRUE(value) << std::get<SqlFailure>(*done).message;
    EXPECT_EQ(*value, (nlohmann::json{{"rows_affected", 1}}));
}

TEST(SqlStalledServer, TypeLookupGivesUpAtTheTimeAllowance) {
    using postgres::testing::backend_message;
    using postgres::testing::wire_int16;
    using postgres::testing::wire_int32;
    const std::string in_transaction = backend_message('Z', "T");
    // The transaction starts, the statement is prepared and described with
    // one parameter of an unknown type; the lookup then gets no answer.
    postgres::testing::StalledPgServer server({
        backend_message('C', std::string("START TRANSACTION") + '\0') + in_transaction,
        backend_message('1') + in_transaction,
        backend_message('t', wire_int16(1) + wire_int32(424242)) + backend_message('n') + in_transaction,
    });
    ASSERT_TRUE(server.bound());
    auto pool = postgres::build_postgres_config(server.section());
    ASSERT_TRUE(pool) << pool.error().chain();
    const auto started = std::chrono::steady_clock::now();
    // The value must not be null, since a null is bound without looking at its type. 424242 is not
    // in the node's own table, so "x" leads to the catalogue query that this server leaves
    // unanswered.
    const SqlJob job{.node_id = "n",
                     .sql = "SELECT $1",
                     .values = {"x"},
                     .deadline = started + std::chrono::milliseconds(300),
                     .timeout = std::chrono::milliseconds(300)};
    auto done = postgres::testing::answer_within(std::chrono::seconds(30),
                                                 [shared = *pool, job]() mutable { return run_sql_job(shared, job); });
    ASSERT_TRUE(done) << "the type lookup still waits on the stalled server";
    // The allowance, then the 5 s a cancel may take (this server never takes it), and slack.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    const auto* failed = std::get_if<SqlFailure>(&*done);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, "sql node 'n': timed out after 300ms");
    // A slow catalogue must lead to a retry, not to the refusal of an unsupported type, which
    // would fail the record for good.
    EXPECT_TRUE(failed->transient);
    // Since the ROLLBACK could not be sent, the Transaction's destructor discards the connection,
    // which leaves the pool empty.
    EXPECT_EQ(pool->status().size, 0U) << "the stalled connection went back to the pool";
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
