// The ClickHouse query source against the packaged ClickHouse server (18.16,
// started by scripts/peers/clickhouse.sh) in what that server speaks: plain
// queries, the column types of DESCRIBE and the first cursor page. The
// later pages use typed query parameters, which it predates; those are
// checked against the stand-in (clickhouse_source_test.cpp).
#include <kelm_testing/checkout_paths.hpp>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"
#include "sources/sql/clickhouse_source.hpp"
#include "sources/sql/page_statements.hpp"
#include "sources/sql/sql_cursor_store.hpp"
#include "sources/sql/sql_test_support.hpp"
#include "sql/clickhouse/clickhouse_http.hpp"

namespace kelm::sources::sql {

using clickhouse::clickhouse_http_post;
using clickhouse::clickhouse_query_url;
namespace {

namespace fs = std::filesystem;
using core::test_support::run_script;
using testing_support::query;

const fs::path kScript = kelm::checkout::source_dir() / "scripts/peers/clickhouse.sh";

class ClickHousePeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto [rc, text] = run_script({fs::weakly_canonical(kScript).string(), "start"});
        if (rc == 77) GTEST_SKIP() << "clickhouse-server is not installed";
        ASSERT_EQ(rc, 0) << text;
        env_ = core::test_support::key_values(text);
        ASSERT_TRUE(env_.contains("CH_PEER_PORT"));
        section_.enabled = true;
        section_.url = "http://127.0.0.1:" + env_["CH_PEER_PORT"];
        auto client = net::http_client();
        ASSERT_TRUE(client);
        client_ = *client;
        dir_ = fs::path(env_["CH_PEER_DIR"]) / "state";
        fs::create_directories(dir_);
        set_adapters_data_dir(dir_);
        ASSERT_TRUE(post("CREATE TABLE t (id UInt32, ts DateTime) ENGINE = Memory"));
        ASSERT_TRUE(
            post("INSERT INTO t VALUES (1, '2024-01-01 00:00:03'), (2, '2024-01-01 00:00:01'), "
                 "(3, '2024-01-01 00:00:02')"));
    }
    void TearDown() override {
        set_adapters_data_dir(".");
        if (env_.contains("CH_PEER_DIR"))
            run_script({fs::weakly_canonical(kScript).string(), "stop", env_["CH_PEER_DIR"]});
    }
    Result<std::string> post(const std::string& body) {
        return clickhouse_http_post(*client_, section_, clickhouse_query_url({section_.url, std::nullopt}), body);
    }
    static std::vector<std::uint64_t> ids(const std::vector<AckedRecord>& records) {
        std::vector<std::uint64_t> out;
        for (const auto& r : records) out.push_back(r.record.metadata.at("raw").at("id").get<std::uint64_t>());
        return out;
    }

    std::map<std::string, std::string> env_;
    postgres::ClickHouseConfig section_;
    net::HttpClientRef client_;
    fs::path dir_;
};

TEST_F(ClickHousePeer, PlainQueryRowsBecomeRecords) {
    auto state = make_query_state("clickhouse", query("SELECT id FROM t ORDER BY id;"));
    auto records = run_clickhouse_query(*client_, section_, state, {true});
    ASSERT_FALSE(state.last_error) << *state.last_error;
    EXPECT_EQ(ids(records), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(records[0].record.source, "clickhouse");
}

// A query may end in a line comment; each statement that wraps it still
// closes its parenthesis and names its format.
TEST_F(ClickHousePeer, AQueryMayEndInALineComment) {
    for (const std::optional<std::string> cursor : {std::optional<std::string>(), std::optional<std::string>("ts")}) {
        SCOPED_TRACE(cursor.value_or("no cursor"));
        auto state = make_query_state("clickhouse", query("SELECT * FROM t ORDER BY id -- every row", cursor));
        auto records = run_clickhouse_query(*client_, section_, state, {false});
        ASSERT_FALSE(state.last_error) << *state.last_error;
        // A cursor orders the rows by itself.
        EXPECT_EQ(ids(records), cursor ? (std::vector<std::uint64_t>{2, 3, 1}) : (std::vector<std::uint64_t>{1, 2, 3}));
        for (auto& r : records)
            if (r.ack) r.ack->settle(core::AckOutcome::Done);
    }
}

TEST_F(ClickHousePeer, FirstCursorPageInCursorOrder) {
    auto state = make_query_state("clickhouse", query("SELECT * FROM t", "ts"));
    auto records = run_clickhouse_query(*client_, section_, state, {false, 2});
    ASSERT_FALSE(state.last_error) << *state.last_error;
    EXPECT_EQ(state.cursor_type, "DateTime");
    // A full page of 2 leaves its last value for the next page.
    EXPECT_EQ(ids(records), (std::vector<std::uint64_t>{2}));
    EXPECT_FALSE(records[0].record.metadata.at("raw").contains("__kelm_cursor"));
    records[0].ack->settle(core::AckOutcome::Done);
    EXPECT_EQ(load_sql_cursor("clickhouse:q1"), "utc:2024-01-01 00:00:01");
}

// The pages within one cursor value skip by offset, so their order must be
// the same on every read. A hash of a row holding a NULL is NULL: over a
// table of many parts read by several threads, such rows came back in
// another order on each page and some were never delivered. This server
// predates typed parameters, so the value goes in as a literal.
TEST_F(ClickHousePeer, PagesWithinOneValueKeepEveryRowHoldingANull) {
    ASSERT_TRUE(post("CREATE TABLE parts (d Date, id UInt32, note Nullable(String)) ENGINE = MergeTree ORDER BY id"));
    ASSERT_TRUE(post("SYSTEM STOP MERGES parts"));
    constexpr int kParts = 15, kPartRows = 2000, kPage = 10000;
    for (int part = 0; part < kParts; ++part)
        ASSERT_TRUE(
            post(fmt::format("INSERT INTO parts SELECT toDate('2024-01-01'), number + {}, NULL FROM numbers({})",
                             part * kPartRows, kPartRows)));
    const auto threaded = section_.url + "/?max_threads=4";
    for (int walk = 0; walk < 3; ++walk) {
        SCOPED_TRACE(walk);
        std::set<std::uint64_t> seen;
        for (int offset = 0; offset < kParts * kPartRows; offset += kPage) {
            auto request = clickhouse_page_request("SELECT * FROM parts", "d", "Date",
                                                   {PageForm::within, "2024-01-01", std::uint64_t(offset)}, kPage);
            const auto bound = request.body.find("{last:Date}");
            ASSERT_NE(bound, std::string::npos);
            request.body.replace(bound, 11, "toDate('2024-01-01')");
            const auto page = clickhouse_http_post(*client_, section_, threaded, request.body);
            ASSERT_TRUE(page) << page.error().chain();
            for (const auto& row : clickhouse::parse_json_each_row(*page))
                seen.insert(row.at("id").get<std::uint64_t>());
        }
        EXPECT_EQ(seen.size(), std::size_t(kParts * kPartRows));
    }
}

// Refused before any row, or failing once rows were streamed out under a 200.
TEST_F(ClickHousePeer, ServerErrorsAreOfflineRecords) {
    struct Case {
        const char* sql;
        const char* code;
    };
    for (const auto& c : {Case{"SELECT nope FROM t", "Code: 47"},
                          Case{"SELECT number, throwIf(number = 150000) AS t FROM numbers(200000)", "Code: 395"}}) {
        SCOPED_TRACE(c.sql);
        auto state = make_query_state("clickhouse", query(c.sql));
        auto records = run_clickhouse_query(*client_, section_, state);
        ASSERT_EQ(records.size(), 1u);
        ASSERT_TRUE(state.last_error);
        EXPECT_TRUE(state.last_error->starts_with("q1 query failed: HTTP ")) << *state.last_error;
        EXPECT_NE(state.last_error->find(c.code), std::string::npos) << *state.last_error;
    }
}

// A query added at run time reads tables only: the server refuses the
// table functions that would have it fetch from other places.
TEST_F(ClickHousePeer, ARunTimeQueryCannotUseTableFunctions) {
    for (const char* sql : {"SELECT * FROM url('http://127.0.0.1:1/admin', 'TSV', 'line String')",
                            "SELECT * FROM remote('127.0.0.1', system.one)"}) {
        SCOPED_TRACE(sql);
        auto state = make_query_state("clickhouse", query(sql));
        auto records = run_clickhouse_query(*client_, section_, state, {true});
        ASSERT_EQ(records.size(), 1u);
        ASSERT_TRUE(state.last_error);
        EXPECT_NE(state.last_error->find("Code: 164"), std::string::npos) << *state.last_error;
    }
}

}  // namespace
}  // namespace kelm::sources::sql
