// The PostgreSQL batch sink against a real PostgreSQL server started by
// scripts/peers/postgres.sh, which is stopped mid-stream and started again,
// and against a stand-in server that stalls the insert.
#include <libpq-fe.h>

#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/postgres/pg_round_trip.hpp"
#include "sql/postgres/postgres_test_support.hpp"
#include "sinks/sql/sql_sinks.hpp"

namespace kelm::sinks::sql {
namespace {

using namespace std::chrono_literals;

class PgSinkPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!postgres::testing::initdb_installed()) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
        env_ = postgres::testing::start_peer();
        ASSERT_TRUE(env_.contains("PG_PEER_PORT")) << "peer script failed";
        section_.enabled = true;
        section_.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres?connect_timeout=2", env_["PG_PEER_USER"],
                                   env_["PG_PEER_PASSWORD"], env_["PG_PEER_PORT"]);
        section_.sslmode = postgres::PostgresSslMode::disable;
        section_.sink_table = "public.machine_data";
        section_.sink_batch = {5, 50, std::nullopt, OverflowPolicy::Block};
        auto pool = postgres::build_postgres_config(section_);
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_.emplace(*pool);
        ASSERT_EQ(count("CREATE TABLE machine_data (id bigserial PRIMARY KEY, data jsonb NOT NULL)"), 0);
    }
    void TearDown() override { postgres::testing::stop_peer(env_); }

    void peer(const char* command) {
        auto [rc, text] =
            postgres::testing::run_script({postgres::testing::peer_script().string(), command, env_["PG_PEER_DIR"]});
        ASSERT_EQ(rc, 0) << text;
    }
    // Runs `sql`; the first column of its first row as a number, else 0.
    long count(const std::string& sql) {
        auto conn = pool_->get();
        if (!conn) return -1;
        PGresult* r = PQexec(conn->native(), sql.c_str());
        long out = -1;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = std::stol(PQgetvalue(r, 0, 0));
        if (PQresultStatus(r) == PGRES_COMMAND_OK) out = 0;
        PQclear(r);
        return out;
    }

    std::map<std::string, std::string> env_;
    postgres::PostgresConfig section_;
    std::optional<postgres::PgPool> pool_;
};

// Rows delivered while the server is down stay retained and unacknowledged;
// after its restart every row is in the table and then acknowledged.
TEST_F(PgSinkPeer, StoppedMidStreamEveryRowArrivesAfterRestart) {
    auto opened = open_postgres_sink(section_, pool_);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& sink = **opened;
    constexpr int kRows = 40;
    std::vector<core::AckReceiver> receivers;
    std::mutex mu;
    std::map<int, core::AckOutcome> outcomes;
    auto push = [&](int i) {
        SinkRow row;
        row.record.machine.id = fmt::format("m{}", i);
        auto [ack, receiver] = core::Ack::create();
        ack.on_settle([&, i](core::AckOutcome o) {
            std::lock_guard lock(mu);
            outcomes[i] = o;
        });
        row.ack = std::move(ack);
        receivers.push_back(std::move(receiver));
        ASSERT_EQ(sink.backlog()->push(std::move(row)), SinkBacklog::Push::queued);
    };
    for (int i = 0; i < kRows / 2; ++i) push(i);
    for (int i = 0; i < 300 && sink.backlog()->status("postgres").rows_written < kRows / 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sink.backlog()->status("postgres").rows_written, static_cast<std::uint64_t>(kRows / 2));

    peer("pause");
    for (int i = kRows / 2; i < kRows; ++i) push(i);
    for (int i = 0; i < 500 && sink.backlog()->status("postgres").healthy; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sink.backlog()->status("postgres").healthy);
    {
        std::lock_guard lock(mu);
        for (int i = kRows / 2; i < kRows; ++i) EXPECT_FALSE(outcomes.contains(i)) << "row " << i << " settled early";
    }
    peer("resume");
    for (int i = 0; i < 3000 && sink.backlog()->status("postgres").rows_written < kRows; ++i)
        std::this_thread::sleep_for(10ms);
    sink.close();
    EXPECT_EQ(count("SELECT count(DISTINCT data->'machine'->>'id') FROM machine_data"), kRows);
    std::lock_guard lock(mu);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kRows));
    for (const auto& [i, o] : outcomes) EXPECT_EQ(o, core::AckOutcome::Done) << i;
}

TEST_F(PgSinkPeer, InsertsInBatchesOfTenThousand) {
    std::vector<SinkRow> rows(25000);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].record.machine.id = std::to_string(i);
    std::span<const SinkRow> rest(rows);
    std::vector<std::size_t> batches;
    while (!rest.empty()) {
        auto n = postgres_insert(*pool_, "machine_data", rest);
        ASSERT_TRUE(n) << n.error().message;
        batches.push_back(*n);
        rest = rest.subspan(*n);
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{10000, 10000, 5000}));
    EXPECT_EQ(count("SELECT count(*) FROM machine_data"), 25000);
}

// Past the byte budget the batch ends early, with one row at least: the
// server refuses a message past 1 GiB.
TEST_F(PgSinkPeer, ABatchEndsAtItsByteBudget) {
    std::vector<SinkRow> rows(5);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].record.machine.id = std::string(300, 'a' + i);
    const auto doc = core::encode_record_json(rows[0].record);
    ASSERT_TRUE(doc);
    const struct {
        const char* what;
        std::size_t budget;
        std::vector<std::size_t> batches;
    } cases[] = {
        {"two and a half rows", doc->size() * 5 / 2, {2, 2, 1}},
        {"exactly two rows", doc->size() * 2, {2, 2, 1}},
        {"less than one row", doc->size() / 2, {1, 1, 1, 1, 1}},
        {"the default", kPostgresInsertBytes, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(count("TRUNCATE machine_data"), 0);
        std::span<const SinkRow> rest(rows);
        std::vector<std::size_t> batches;
        while (!rest.empty()) {
            auto n = postgres_insert(*pool_, "machine_data", rest, 30s, c.budget);
            ASSERT_TRUE(n) << n.error().message;
            batches.push_back(*n);
            rest = rest.subspan(*n);
        }
        EXPECT_EQ(batches, c.batches);
        EXPECT_EQ(count("SELECT count(DISTINCT data->'machine'->>'id') FROM machine_data"), 5);
    }
}

// jsonb cannot hold U+0000, and one such text refused the whole insert, so
// the rows around it were never written either. It is stored as U+FFFD; an
// escaped backslash before "u0000" is plain text and stays.
TEST_F(PgSinkPeer, ATextWithANulIsStoredWithTheRowsAroundIt) {
    const struct {
        const char* what;
        std::function<void(core::CanonicalMachineData&)> fill;
        const char* stored;
    } cases[] = {
        {"machine id", [](auto& r) { r.machine.id = std::string("m\0x", 3); },
         "data->'machine'->>'id' = 'm' || chr(65533) || 'x'"},
        {"metadata value", [](auto& r) { r.metadata["note"] = std::string("a\0b", 3); },
         "data->'metadata'->>'note' = 'a' || chr(65533) || 'b'"},
        {"metadata key", [](auto& r) { r.metadata[std::string("k\0", 2)] = 1; },
         "data->'metadata' ? ('k' || chr(65533))"},
        {"escaped backslash before u0000", [](auto& r) { r.metadata["note"] = "\\u0000"; },
         "data->'metadata'->>'note' = E'\\\\u0000'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(count("TRUNCATE machine_data"), 0);
        std::vector<SinkRow> rows(3);
        rows[0].record.machine.id = "before";
        rows[1].record.machine.id = "odd";
        c.fill(rows[1].record);
        rows[2].record.machine.id = "after";
        auto n = postgres_insert(*pool_, "machine_data", rows);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, 3u);
        EXPECT_EQ(count("SELECT count(*) FROM machine_data WHERE data->'machine'->>'id' IN ('before', 'after')"), 2);
        EXPECT_EQ(count(std::string("SELECT count(*) FROM machine_data WHERE ") + c.stored), 1);
    }
}

TEST_F(PgSinkPeer, InsertFailuresInTheirWords) {
    std::vector<SinkRow> rows(1);
    rows[0].record.machine.id = "m";
    auto missing = postgres_insert(*pool_, "no_such_table", rows);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "insert failed: relation \"no_such_table\" does not exist");
    ASSERT_EQ(count("CREATE TABLE slow (data jsonb)"), 0);
    ASSERT_EQ(count("CREATE FUNCTION stall() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(20); RETURN NEW; END $$ "
                    "LANGUAGE plpgsql"),
              0);
    ASSERT_EQ(count("CREATE TRIGGER stall BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION stall()"), 0);
    const auto started = std::chrono::steady_clock::now();
    auto stalled = postgres_insert(*pool_, "slow", rows, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message, "insert timed out after 30s");
    EXPECT_EQ(count("SELECT count(*) FROM slow"), 0) << "the cancelled insert stored nothing";
    EXPECT_EQ(count("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO slow%' AND state = 'active'"),
              0);
}

// A commit that waits for a synchronous standby past the deadline is
// cancelled only out of that wait: the rows are stored, and the insert must
// say so, or the batch is sent again on every retry.
TEST_F(PgSinkPeer, AnInsertThatCommitsDespiteItsCancelCountsAsWritten) {
    ASSERT_EQ(count("ALTER SYSTEM SET synchronous_standby_names = 'nobody'"), 0);
    ASSERT_EQ(count("SELECT 1 FROM pg_reload_conf()"), 1);
    // The pooled connection takes the reloaded setting once it is idle.
    ASSERT_TRUE(core::test_support::wait_until(
        [&] {
            return count(
                       "SELECT count(*) FROM pg_settings WHERE name = 'synchronous_standby_names' AND setting = "
                       "'nobody'") == 1;
        },
        10s));
    std::vector<SinkRow> rows(3);
    for (int i = 0; i < 3; ++i) rows[i].record.machine.id = fmt::format("m{}", i);
    auto written = postgres_insert(*pool_, "machine_data", rows, 500ms);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, 3u);
    EXPECT_EQ(count("SELECT count(*) FROM machine_data"), 3);
}

// A stalled server ends the insert at its deadline, whether the request
// still waits to be sent or its answer never comes, and the connection is
// closed rather than pooled.
TEST(PgSinkStalledServer, InsertTimesOutAndDropsTheConnection) {
    struct Case {
        const char* what;
        std::size_t rows;
        std::size_t id_bytes;
        std::chrono::milliseconds timeout;
        // From the call to its answer, at most.
        std::chrono::milliseconds ends_within;
    };
    const Case cases[] = {
        // Far more than the socket buffers hold: the send itself waits.
        // Building ten megabytes of rows takes seconds of its own in a
        // sanitizer build on a loaded machine; ending well before the 30 s
        // of an unbounded wait is what shows the deadline.
        {"server stops reading a large insert", kPostgresInsertRows, 1024, 2s, 15s},
        // The request is sent; the cancel at the deadline is never taken.
        {"server never answers nor takes the cancel", 1, 8, 300ms, 300ms + postgres::detail::kCancelGrace + 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        postgres::testing::StalledPgServer server;
        ASSERT_TRUE(server.bound());
        auto pool = postgres::build_postgres_config(server.section());
        ASSERT_TRUE(pool) << pool.error().chain();
        std::vector<SinkRow> rows(c.rows);
        for (auto& row : rows) row.record.machine.id = std::string(c.id_bytes, 'm');
        const auto started = std::chrono::steady_clock::now();
        auto done = postgres::testing::answer_within(
            30s, [shared = *pool, batch = std::move(rows), timeout = c.timeout]() mutable {
                return postgres_insert(shared, "machine_data", batch, timeout);
            });
        ASSERT_TRUE(done) << "the insert still waits on the stalled server";
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.ends_within);
        ASSERT_FALSE(*done);
        EXPECT_EQ(done->error().message, "insert timed out after 30s");
        EXPECT_EQ(pool->status().size, 0U) << "the stalled connection went back to the pool";
    }
}

TEST(PgSinkOpen, NeedsPoolTableAndAValidName) {
    postgres::PostgresConfig section;
    section.enabled = true;
    section.url = "postgres://u:p@127.0.0.1:1/db";
    section.sink_table = "machine-data";
    auto pool = postgres::build_postgres_config(section);
    ASSERT_TRUE(pool);
    auto none = open_postgres_sink(section, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "no pool, no sink";
    auto bad = open_postgres_sink(section, *pool);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "postgres.sink_table 'machine-data' is not a valid table name");
    section.sink_table.reset();
    EXPECT_FALSE(*open_postgres_sink(section, *pool));
}

}  // namespace
}  // namespace kelm::sinks::sql
