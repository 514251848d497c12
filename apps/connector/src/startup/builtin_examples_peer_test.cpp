// The SFTP import example through the running service against a real
// PostgreSQL (scripts/peers/postgres.sh): a price file dropped in the mock
// folder the SFTP source reads is imported row by row, enriched from the
// code list the example ships, upserted, and archived; an unknown SKU ends
// in the dead letters.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "sql/postgres/postgres_test_support.hpp"
#include "startup/builtin_examples_test_support.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One PostgreSQL server serves the whole suite, while the service process belongs to the single
// test. Tests share the database, so a table made by one is visible to the next.
class SftpImportExample : public test_support::BuiltinExamplesService {
protected:
    // The map holds what the started peer reports: port, user and password under `PG_PEER_` names.
    // It stays empty of a port when no server came up, which `SetUp` tells apart from a missing
    // installation.
    static void SetUpTestSuite() { peer_ = new std::map<std::string, std::string>(postgres::testing::start_peer()); }
    static void TearDownTestSuite() {
        postgres::testing::stop_peer(*peer_);
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        // The base goes first, so its fixture state is in place before a skip or a failed
        // assertion leaves this function.
        BuiltinExamplesService::SetUp();
        // A machine without the server skips the test; a server that is installed but did not
        // start fails it in the next check. A skip in `SetUp` also keeps the test body from
        // running.
        if (!postgres::testing::initdb_installed()) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
        ASSERT_TRUE(peer_->contains("PG_PEER_PORT")) << "the peer did not start";
    }

    std::string conninfo() const {
        return fmt::format("host=127.0.0.1 port={} user={} password={} dbname=postgres sslmode=disable",
                           peer_->at("PG_PEER_PORT"), peer_->at("PG_PEER_USER"), peer_->at("PG_PEER_PASSWORD"));
    }
    // The statement's rows, each as its cells joined by "|".
    std::vector<std::string> query(const std::string& sql) {
        std::vector<std::string> rows;
        // A new connection for each call, outside any transaction, so a read sees what the service
        // has committed by then. It must be finished even when connecting failed.
        PGconn* conn = PQconnectdb(conninfo().c_str());
        EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        PGresult* r = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(r);
        EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        // Only a statement that returns rows enters the loop; `CREATE TABLE` ends with
        // `PGRES_COMMAND_OK` and gives an empty list.
        for (int i = 0; status == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
            std::string row;
            // The separator comes before each cell but the first, as in `SKU-100|Espresso beans 1
            // kg|coffee|12.50`. A NULL reads as an empty cell.
            for (int j = 0; j < PQnfields(r); ++j) row += (j ? "|" : "") + std::string(PQgetvalue(r, i, j));
            rows.push_back(row);
        }
        // The cells were copied into strings above, as clearing the result frees the memory they
        // pointed to.
        PQclear(r);
        PQfinish(conn);
        return rows;
    }

    static inline std::map<std::string, std::string>* peer_ = nullptr;
};

TEST_F(SftpImportExample, ARowPerLineIsUpsertedAnUnknownSkuIsDeadLetteredAndTheFileArchived) {
    // The example expects this table to exist. The primary key gives the upsert its conflict
    // target, and `numeric` without a scale keeps the digits as sent, so 12.50 is read back as
    // `12.50`.
    query("CREATE TABLE products (sku text PRIMARY KEY, name text, category text, price numeric)");
    start_service(fmt::format("postgres:\n  enabled: true\n  url: postgres://{}:{}@127.0.0.1:{}/postgres\n"
                              "  sslmode: disable\n",
                              peer_->at("PG_PEER_USER"), peer_->at("PG_PEER_PASSWORD"), peer_->at("PG_PEER_PORT")));
    const json rendered = use_example("biz-sftp-import");
    ASSERT_FALSE(rendered.empty());
    // Node 1 of the rendered flow holds the SFTP settings. They are checked first because the
    // folder below is built from the service name, and a file in another folder would never be
    // seen.
    const json& sftp = rendered.at("flow").at("nodes")[1].at("sftp");
    EXPECT_EQ(sftp.at("mock"), true);
    EXPECT_EQ(sftp.at("mock_service"), "ex-partner");

    // The folder the run note names.
    const fs::path outbound = dir / "data" / "mock" / "sftp" / "ex-partner" / "outbound";
    fs::create_directories(outbound);
    // The temporary stream closes at the end of the statement, so the content is written before
    // the file times are set back below; a later write would renew them.
    std::ofstream(outbound / "PRICES_1.csv") << "sku,price\nSKU-100,12.50\nSKU-200,3.10\nSKU-300,0.90\n";
    std::ofstream(outbound / "PRICES_2.csv") << "sku,price\nSKU-999,1.00\n";
    // Files the partner finished writing an hour ago: no settle wait.
    for (const char* name : {"PRICES_1.csv", "PRICES_2.csv"})
        fs::last_write_time(outbound / name, fs::file_time_type::clock::now() - std::chrono::hours(1));

    // Triggers the read at once instead of waiting for a schedule. The table is queried straight
    // afterwards, so the answer must come after the import has finished.
    const auto [status, polled] = call("POST", "/api/connectors/biz-sftp-import-src/poll", "{}");
    ASSERT_EQ(status, 200) << polled.dump();

    // The files carry only sku and price, so name and category prove the lookup in the code list.
    // The exact comparison also shows that SKU-999 was not inserted.
    EXPECT_EQ(query("SELECT sku, name, category, price FROM products ORDER BY sku"),
              (std::vector<std::string>{"SKU-100|Espresso beans 1 kg|coffee|12.50",
                                        "SKU-200|Oat drink 1 l|dairy-free|3.10",
                                        "SKU-300|Paper filters, 100|accessories|0.90"}))
        << polled.dump();
    EXPECT_TRUE(fs::exists(outbound / "done" / "PRICES_1.csv")) << polled.dump();
    // Archiving means moving: a copy left behind would be picked up by the next poll.
    EXPECT_FALSE(fs::exists(outbound / "PRICES_1.csv"));

    const auto [dead_status, dead] = call("GET", "/api/pipeline/dead-letters");
    ASSERT_EQ(dead_status, 200) << dead.dump();
    // The second file holds only the unknown SKU, and the check after this one makes sure that a
    // good row is not listed as dead too.
    EXPECT_NE(dead.dump().find("SKU-999"), std::string::npos) << dead.dump();
    EXPECT_EQ(dead.dump().find("SKU-100"), std::string::npos) << dead.dump();
}

}  // namespace
}  // namespace kelm::startup
