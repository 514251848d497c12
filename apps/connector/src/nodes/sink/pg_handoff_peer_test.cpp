// Records through a sink node into the PostgreSQL sink of a real server
// (scripts/peers/postgres.sh), which is stopped mid-stream and started
// again: the node answers at once, and a record is acknowledged only once
// its row is committed.
#include <libpq-fe.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nodes/sink/sink_delivery.hpp"
#include "nodes/sink/sink_node.hpp"
#include "sinks/sql/backlog_sink.hpp"
#include "sinks/sql/batch_sink.hpp"
#include "sinks/sql/sql_sinks.hpp"
#include "sql/postgres/postgres_test_support.hpp"

namespace kelm::pipeline::nodes::sink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives each test a PostgreSQL server of its own, with an empty `machine_data` table and a pool
// connected to it. `env_` holds what the peer script reported (port, user, password, directory);
// the later script calls and the connection URL are built from it.
class PgHandoffPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!postgres::testing::initdb_installed()) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
        env_ = postgres::testing::start_peer();
        ASSERT_TRUE(env_.contains("PG_PEER_PORT")) << "peer script failed";
        section_.enabled = true;
        // `connect_timeout=2` limits a connection attempt to two seconds, so attempts made while
        // the server is away fail soon instead of hanging.
        section_.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres?connect_timeout=2", env_["PG_PEER_USER"],
                                   env_["PG_PEER_PASSWORD"], env_["PG_PEER_PORT"]);
        section_.sslmode = postgres::PostgresSslMode::disable;
        section_.sink_table = "public.machine_data";
        section_.sink_batch = {5, 50, std::nullopt, sinks::OverflowPolicy::Block};
        auto pool = postgres::build_postgres_config(section_);
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_.emplace(*pool);
        ASSERT_EQ(number("CREATE TABLE machine_data (id bigserial PRIMARY KEY, data jsonb NOT NULL)"), 0);
    }
    // Also runs when SetUp skipped or failed, so `env_` may still be empty here.
    void TearDown() override { postgres::testing::stop_peer(env_); }

    // Passes one command to the peer script for this test's server directory. A fatal failure here
    // leaves only this helper, not the test that called it.
    void peer(const char* command) {
        auto [rc, text] =
            postgres::testing::run_script({postgres::testing::peer_script().string(), command, env_["PG_PEER_DIR"]});
        ASSERT_EQ(rc, 0) << text;
    }
    // The first column of the first row as a number; 0 for a command, -1 on
    // failure.
    long number(const std::string& sql) {
        auto conn = pool_->get();
        if (!conn) return -1;
        // PQexec may return null, which PQresultStatus reports as an error, so the result stays
        // -1. A SELECT without rows gives -1 as well. The result is freed once, after the value
        // has been read out of it.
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

// Sends 40 records: 0 to 19 while the server runs, 20 to 39 while it is paused. The first half
// must settle, the second half must stay open during the pause, and after the resume all 40 must
// settle Done with their rows in the table.
TEST_F(PgHandoffPeer, StoppedMidStreamNothingIsAcknowledgedUntilCommitted) {
    auto opened = sinks::sql::open_postgres_sink(section_, pool_);
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<sinks::sql::BatchSink> sink = std::move(*opened);
    auto d = std::make_shared<sinks::SinkSet>();
    // The node writes into the sink's own backlog, so the rows it queues are the ones the sink's
    // flush task inserts and settles.
    d->add(std::make_shared<sinks::sql::BacklogSink>(sinks::SinkKind::postgres, sink->backlog()));
    sinks::SinkKinds postgres;
    postgres.set(sinks::SinkKind::postgres);
    const SinkNode node("out", postgres, SinkOnError::DeadLetter, std::make_shared<SinkSetTargets>(d));

    // Guards `settled`: the callbacks may run on the thread that flushes the rows while the test
    // thread reads the map.
    std::mutex mu;
    std::map<int, core::AckOutcome> settled;
    // One record through the node as the engine runs it; the node's answer.
    auto run = [&](int i) {
        auto record = nlohmann::json::parse(R"({"source":"line1","timestamp":"2024-05-01T10:00:00Z",
            "machine":{"id":""},"status":{"state":"running"}})");
        record["machine"]["id"] = fmt::format("m{}", i);
        auto [ack, receiver] = core::Ack::create();
        // Registered before the record is delivered, so that no settlement can be missed. `i` is
        // captured by value because the callback may run long after this call has returned.
        ack.on_settle([&, i](core::AckOutcome o) {
            std::lock_guard lock(mu);
            settled[i] = o;
        });
        records::StepContext ctx;
        ctx.record_ack = &ack;
        asio::io_context io;
        auto future =
            asio::co_spawn(io, node.process(records::Frame::make(record, "line1", "m"), ctx), asio::use_future);
        io.run();
        auto outcome = future.get();
        // The engine's own part, settled for a finished step.
        ack.settle(core::AckOutcome::Done);
        return std::holds_alternative<records::outcome::Drop>(outcome);
    };
    auto settled_count = [&] {
        std::lock_guard lock(mu);
        return settled.size();
    };
    // Counts settlements whatever their outcome; that each was Done is checked at the very end.
    // `n` is the total since the start, not the number still to come.
    auto wait_settled = [&](std::size_t n, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (settled_count() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return settled_count() >= n;
    };

    constexpr int kRecords = 40;
    for (int i = 0; i < kRecords / 2; ++i) ASSERT_TRUE(run(i));
    ASSERT_TRUE(wait_settled(kRecords / 2, 10s));

    peer("pause");
    for (int i = kRecords / 2; i < kRecords; ++i) {
        // Taking a record only queues its row, so each call must return within a second even
        // though the database is paused.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(run(i)) << "the node took record " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the node waited for the database";
    }
    // Give the flush task several failed attempts.
    for (int i = 0; i < 500 && sink->backlog()->status("postgres").healthy; ++i) std::this_thread::sleep_for(10ms);
    // The loop above waits up to five seconds (500 times 10 ms) for this. Without a flush that has
    // already failed, the missing acknowledgements below would prove nothing.
    EXPECT_FALSE(sink->backlog()->status("postgres").healthy);
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(mu);
        for (int i = kRecords / 2; i < kRecords; ++i)
            EXPECT_FALSE(settled.contains(i)) << "record " << i << " acknowledged before its row was committed";
    }

    peer("resume");
    // Waits for 40, which includes the 20 settled before the pause.
    ASSERT_TRUE(wait_settled(kRecords, 60s));
    sink->close();
    // A committed insert whose answer was lost may have been sent twice.
    EXPECT_EQ(number("SELECT count(DISTINCT data->'machine'->>'id') FROM machine_data"), kRecords);
    std::lock_guard lock(mu);
    for (const auto& [i, o] : settled) EXPECT_EQ(o, core::AckOutcome::Done) << i;
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sink
