// The ClickHouse insert against a stand-in speaking the ClickHouse HTTP
// interface that checks the exact requests (JSONAsString and the
// deduplication token are newer than the packaged server).
#include <gtest/gtest.h>

#include "sinks/sql/sql_sinks.hpp"
#include "sql/clickhouse/clickhouse_http.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::sinks::sql {
namespace {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;

// Distinct ids m0, m1 and so on make every row encode differently, so batches holding different
// rows have different bodies.
std::vector<SinkRow> rows_of(std::size_t n) {
    std::vector<SinkRow> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i].record.machine.id = "m" + std::to_string(i);
    return rows;
}

// Each test gets its own HTTP client and builds a section pointing at its own loopback server. The
// database name set here is what the first test expects in the request URL.
class ClickHouseInsertTest : public testing::Test {
protected:
    void SetUp() override {
        auto client = net::HttpClient::build(net::client_builder());
        ASSERT_TRUE(client);
        client_ = *client;
    }
    postgres::ClickHouseConfig section(const LoopbackHttpServer& server) {
        postgres::ClickHouseConfig c;
        c.enabled = true;
        c.url = server.url();
        c.database = "plant";
        return c;
    }
    net::HttpClientRef client_;
};

TEST_F(ClickHouseInsertTest, RetrySendsTheSameBodyUrlAndToken) {
    int calls = 0;
    // The first request gets a 503 and later ones a 200, so a single failure is followed by a
    // retry that succeeds.
    LoopbackHttpServer server([&](const SeenRequest&) {
        return ++calls == 1 ? CannedReply{503, "busy"} : CannedReply{200, ""};
    });
    ClickHouseInsert insert(section(server), client_, "analytics.events");
    auto rows = rows_of(3);
    auto first = insert.insert(rows);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "insert HTTP 503 Service Unavailable: busy");
    // The failed call must leave its attempt in place, since the retry takes its row count and
    // token from there.
    ASSERT_TRUE(insert.attempt());
    // A row arrived meanwhile: the retry still carries the failed batch.
    rows.push_back(std::move(rows_of(1)[0]));
    // Four rows are offered now, but the kept attempt caps the batch at min(3, 4) = 3.
    auto second = insert.insert(rows);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, 3u);
    EXPECT_FALSE(insert.attempt());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, seen[1].body);
    EXPECT_EQ(seen[0].target, seen[1].target);
    // The expected body is encoded afresh from the first three rows, so a fourth row slipping into
    // either request would show here.
    const auto body = clickhouse::encode_json_each_row(std::span<const SinkRow>(rows).first(3)).value();
    EXPECT_EQ(seen[0].body, body);
    // Spaces in the query become %20, while the dot in the table name stays as it is.
    EXPECT_EQ(seen[0].target,
              "/?database=plant&query=INSERT%20INTO%20analytics.events%20FORMAT%20JSONAsString"
              "&insert_deduplication_token=" +
                  clickhouse_insert_token(body));
}

// Dropping the oldest row changes what the next request carries, so the old token must not go with
// it.
TEST_F(ClickHouseInsertTest, EvictionFormsANewBatchAndToken) {
    LoopbackHttpServer server([&](const SeenRequest&) { return CannedReply{500, "down"}; });
    ClickHouseInsert insert(section(server), client_, "t");
    auto rows = rows_of(3);
    ASSERT_FALSE(insert.insert(rows));
    const auto token = insert.attempt()->token;
    insert.forget_attempt();
    // Rows m1 and m2 remain. Without the forget_attempt call above, the count would be min(3, 2) =
    // 2 but the token would still be the one made for three rows.
    ASSERT_FALSE(insert.insert(std::span<const SinkRow>(rows).subspan(1)));
    EXPECT_NE(insert.attempt()->token, token);
    EXPECT_EQ(insert.attempt()->rows, 2u);
}

TEST_F(ClickHouseInsertTest, AtMostFiftyThousandRowsPerRequest) {
    LoopbackHttpServer server([&](const SeenRequest&) { return CannedReply{200, ""}; });
    ClickHouseInsert insert(section(server), client_, "t");
    const auto rows = rows_of(60000);
    auto first = insert.insert(rows);
    ASSERT_TRUE(first);
    // 60000 rows exceed the cap, so the first call takes 50000. Its success clears the attempt,
    // and the second call sizes its batch from the remaining 10000.
    EXPECT_EQ(*first, 50000u);
    auto second = insert.insert(std::span<const SinkRow>(rows).subspan(*first));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 10000u);
}

TEST(ClickHouseSinkOpen, TableNamesAndAbsentSettings) {
    auto client = net::HttpClient::build(net::client_builder());
    ASSERT_TRUE(client);
    postgres::ClickHouseConfig c;
    c.enabled = true;
    // The test pushes no row, so it needs no reply from this address.
    c.url = "http://127.0.0.1:1";
    // The Result holds a value, and that value is a null pointer: an absent table is not an error.
    EXPECT_FALSE(*open_clickhouse_sink(c, *client)) << "no table, no sink";
    // The hyphen is outside the accepted characters, so opening fails instead of yielding a null
    // sink.
    c.sink_table = "events-2024";
    auto bad = open_clickhouse_sink(c, *client);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "clickhouse.sink_table 'events-2024' is not a valid table name");
    c.sink_table = "analytics.events";
    auto good = open_clickhouse_sink(c, *client);
    ASSERT_TRUE(good);
    ASSERT_TRUE(*good);
    (*good)->close();
}

}  // namespace
}  // namespace kelm::sinks::sql
