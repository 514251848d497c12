// The ClickHouse query source against a stand-in speaking the ClickHouse
// HTTP interface, which checks the exact requests (the newer forms: typed
// query parameters, which the packaged server predates).
#include "sources/sql/clickhouse_source.hpp"

#include <unistd.h>

#include <charconv>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "sources/sql/sql_cursor_store.hpp"
#include "sources/sql/sql_query_state.hpp"
#include "sources/sql/sql_test_support.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::sources::sql {
namespace {

namespace fs = std::filesystem;
using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using testing_support::query;

// The request target without its random query id.
std::string target_of(const SeenRequest& r) {
    // The request target is cut at the query id, so "/?database=my%20db&query_id=kelm-..." becomes
    // "/?database=my%20db". Whatever follows the id is cut with it, so the comparisons below cover
    // just the parameters that come before it.
    const auto at = r.target.find("query_id=kelm-");
    // A missing id is marked in the result, so that an exact comparison fails with a readable
    // reason.
    if (at == std::string::npos) return r.target + " (no query id)";
    auto head = r.target.substr(0, at);
    if (!head.empty() && (head.back() == '&' || head.back() == '?')) head.pop_back();
    return head;
}

// Gives each test its own data directory and an HTTP client. The tests share the cursor key
// "clickhouse:q1", so in a common directory a cursor saved by one test would change where the next
// begins to read.
class ClickHouseSourceTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and a random number keep test binaries that run at the same time out of
        // each other's directory.
        dir_ = fs::temp_directory_path() /
               ("kelm-chsrc-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        set_adapters_data_dir(dir_);
        auto client = net::HttpClient::build(net::client_builder());
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to
        // dereference an unset client_.
        ASSERT_TRUE(client);
        client_ = *client;
    }
    void TearDown() override {
        // The data directory is a process-wide setting: it is moved away before the directory is
        // deleted, so that later code does not go on pointing at a removed path.
        set_adapters_data_dir(".");
        std::error_code ec;
        // The error_code overload does not throw, so a leftover that cannot be deleted does not
        // fail the test.
        fs::remove_all(dir_, ec);
    }
    // User, password and database keep their defaults. That is why the targets expected by the
    // paging test hold no database parameter.
    postgres::ClickHouseConfig section(const LoopbackHttpServer& server) {
        postgres::ClickHouseConfig c;
        c.enabled = true;
        c.url = server.url() + "/";
        return c;
    }
    net::HttpClientRef client_;
    fs::path dir_;
};

TEST_F(ClickHouseSourceTest, PlainQueryIsTrimmedAndSentWithCredentials) {
    // The line that is not JSON is skipped without failing the query: the second record is
    // {"a":2}, and data_points is 2, not 3.
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, "{\"a\":1}\nnot json\n{\"a\":2}\n"}; });
    auto c = section(server);
    c.database = "my db";
    c.user = "u";
    c.password = "p w";
    // The blanks and both semicolons at the end have to go, since the source appends its FORMAT
    // clause to this text and a semicolon would end the statement before it.
    auto state = make_query_state("clickhouse", query(" SELECT * FROM t ;; "));
    auto records = run_clickhouse_query(*client_, c, state);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].record.metadata.at("raw"), nlohmann::json({{"a", 2}}));
    EXPECT_EQ(records[0].record.source, "clickhouse");
    // With no cursor column and default options there is nothing to settle, so the record has no
    // acknowledgement.
    EXPECT_FALSE(records[0].ack);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The space is percent-encoded. There is no readonly=1 here, unlike in the requests of a query
    // with a cursor column.
    EXPECT_EQ(target_of(seen[0]), "/?database=my%20db");
    EXPECT_EQ(seen[0].body, "SELECT * FROM t\nFORMAT JSONEachRow");
    // HTTP Basic authentication joins user and password with a colon and encodes them in base64,
    // so the space in the password is not percent-encoded as the one in the database name is.
    EXPECT_EQ(seen[0].headers.at("authorization"), "Basic dTpwIHc=");
    EXPECT_EQ(state.data_points, 2u);
    EXPECT_TRUE(state.connected);
}

TEST_F(ClickHouseSourceTest, UserWithoutPasswordSendsNoAuthentication) {
    // A 200 with an empty body is a result of zero rows, not a failure.
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{200, ""}; });
    auto c = section(server);
    c.user = "u";
    auto state = make_query_state("clickhouse", query("SELECT 1"));
    EXPECT_TRUE(run_clickhouse_query(*client_, c, state).empty());
    // at(0) throws if no request arrived, so the check cannot pass merely because nothing was
    // sent.
    EXPECT_FALSE(server.requests().at(0).headers.contains("authorization"));
}

// Pages of 3 over cursor values 1,2,2,2,2,3: the page cut inside 2 leaves
// it, the page of only 2 is read within 2 with an offset, then after 2.
TEST_F(ClickHouseSourceTest, CursorPagesAndTheExactRequests) {
    // The cursor value appears twice, as the query's own column and as the __kelm_cursor text the
    // source adds to its select list. The latter must be gone from the delivered record.
    auto row = [](int id, const char* ts) {
        return fmt::format(R"({{"id":{},"ts":"{}","__kelm_cursor":"{}"}})", id, ts, ts);
    };
    // The order of these branches matters. The "within" requests carry param_last=2 as well, so
    // both OFFSET checks have to come before the plain param_last=2 check, or they would be
    // answered with row 6.
    LoopbackHttpServer server([&](const SeenRequest& r) {
        if (r.body.starts_with("DESCRIBE"))
            return CannedReply{200, R"({"name":"id","type":"UInt32"})"
                                    "\n"
                                    R"j({"name":"ts","type":"LowCardinality(Nullable(String))"})j"};
        if (r.body.find("WHERE") == std::string::npos)
            return CannedReply{200, row(1, "1") + "\n" + row(2, "2") + "\n" + row(3, "2")};
        // The "&" after the value, which leads on to the query id, stops 1 from matching a longer
        // value that starts with 1.
        if (r.body.find("> {last:String}") != std::string::npos && r.target.find("param_last=1&") != std::string::npos)
            return CannedReply{200, row(2, "2") + "\n" + row(3, "2") + "\n" + row(4, "2")};
        if (r.body.find("OFFSET 0 ") != std::string::npos)
            return CannedReply{200, row(2, "2") + "\n" + row(3, "2") + "\n" + row(4, "2")};
        if (r.body.find("OFFSET 3 ") != std::string::npos) return CannedReply{200, row(5, "2")};
        if (r.target.find("param_last=2&") != std::string::npos) return CannedReply{200, row(6, "3 x'")};
        if (r.target.find("param_last=3%20x%27&") != std::string::npos) return CannedReply{200, ""};
        // An unplanned request turns into a query failure, which the last_error assertion in the
        // loop reports with its text.
        return CannedReply{500, "unexpected"};
    });
    auto state = make_query_state("clickhouse", query("SELECT * FROM t", "ts"));
    std::vector<int> ids;
    // Run 1 describes, reads 1,2,2 and delivers id 1. Run 2 reads 2,2,2 after 1, delivers nothing
    // of it, and in the same run reads within 2 at offset 0, delivering ids 2 to 4. Run 3 reads
    // offset 3 and gets id 5, a short page that ends the value. Run 4 gets id 6 and run 5 finds
    // nothing. That makes seven requests, with the column type asked for once.
    for (int run = 0; run < 5; ++run) {
        auto records = run_clickhouse_query(*client_, section(server), state, {true, 3});
        ASSERT_FALSE(state.last_error) << *state.last_error;
        for (auto& r : records) {
            EXPECT_FALSE(r.record.metadata.at("raw").contains("__kelm_cursor"));
            ids.push_back(r.record.metadata.at("raw").at("id").get<int>());
            // Settling as Done lets the saved cursor follow. After run 2 it still stands at 1,
            // although ids 2 to 4 are settled, because value 2 stays open until run 3 brings its
            // short page.
            r.ack->settle(core::AckOutcome::Done);
        }
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // The space and the quote come back unchanged: the cursor is stored as plain text, not in its
    // URL or SQL form.
    EXPECT_EQ(load_sql_cursor("clickhouse:q1"), "3 x'");
    const auto seen = server.requests();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : seen) got.emplace_back(target_of(r), r.body);
    // The newline before the closing parenthesis keeps a query that ends in a "--" comment from
    // commenting the parenthesis out.
    const std::string head = "SELECT *, toString(`ts`) AS __kelm_cursor FROM (SELECT * FROM t\n)";
    // The cursor value travels in the URL as param_last and is bound to {last:String}, so the
    // quote in "3 x'" never enters the SQL. The "within" form orders by the whole row: the cursor
    // column is equal on all its rows and would leave their order, and so the meaning of OFFSET,
    // undefined.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"/?readonly=1", "DESCRIBE TABLE (SELECT * FROM t\n) FORMAT JSONEachRow"},
        {"/?readonly=1", head + " ORDER BY `ts` ASC LIMIT 3 FORMAT JSONEachRow"},
        {"/?readonly=1&param_last=1",
         head + " WHERE `ts` > {last:String} ORDER BY `ts` ASC LIMIT 3 FORMAT JSONEachRow"},
        {"/?readonly=1&param_last=2", head + " WHERE `ts` = {last:String} ORDER BY cityHash64(*) ASC, "
                                             "toString(tuple(*)) ASC LIMIT 3 OFFSET 0 FORMAT JSONEachRow"},
        {"/?readonly=1&param_last=2", head + " WHERE `ts` = {last:String} ORDER BY cityHash64(*) ASC, "
                                             "toString(tuple(*)) ASC LIMIT 3 OFFSET 3 FORMAT JSONEachRow"},
        {"/?readonly=1&param_last=2",
         head + " WHERE `ts` > {last:String} ORDER BY `ts` ASC LIMIT 3 FORMAT JSONEachRow"},
        {"/?readonly=1&param_last=3%20x%27",
         head + " WHERE `ts` > {last:String} ORDER BY `ts` ASC LIMIT 3 FORMAT JSONEachRow"},
    };
    EXPECT_EQ(got, want);
}

// A stand-in that filters, orders and limits a small table as the server
// would; a row marked unreadable carries a byte that is not UTF-8, which the
// JSON reader refuses. Every readable row must arrive, whatever page the
// unreadable one falls in.
TEST_F(ClickHouseSourceTest, AnUnreadableLineKeepsItsPlaceInThePage) {
    struct Row {
        int id;
        int ts;
        bool unreadable = false;
    };
    struct Case {
        const char* what;
        std::vector<Row> table;
    };
    // In the first case the page is ids 1, 2, 3 with id 2 unreadable. Were that line dropped
    // before the page is planned, two rows would look like a short page, the walk would go on
    // after value 2, and id 4 would be lost.
    const std::vector<Case> cases = {
        {"inside the trailing value of a full page", {{1, 1}, {2, 2, true}, {3, 2}, {4, 2}, {5, 3}}},
        {"first in the page", {{1, 1, true}, {2, 2}, {3, 2}, {4, 2}, {5, 3}}},
        {"last in a full page", {{1, 1}, {2, 2}, {3, 3, true}, {4, 3}, {5, 4}}},
        {"in a page of one value", {{1, 2}, {2, 2, true}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 3}}},
        // Each unreadable line's own cursor is read from its text: a page of
        // them alone moves the walk on.
        {"a whole page unreadable", {{1, 1, true}, {2, 2, true}, {3, 3, true}, {4, 4}, {5, 5}}},
    };
    // Reads the number right after the first occurrence of the key. No key, or no digit after it,
    // gives nullopt, which is how the first request, without param_last, goes unfiltered.
    const auto number_after = [](const std::string& text, std::string_view key) -> std::optional<long> {
        const auto at = text.find(key);
        if (at == std::string::npos) return std::nullopt;
        long value = 0;
        const char* begin = text.data() + at + key.size();
        if (std::from_chars(begin, text.data() + text.size(), value).ptr == begin) return std::nullopt;
        return value;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case saved its cursor under the same key. The first case ends at 3, and
        // starting from there the second would find no row beyond it and deliver nothing.
        fs::remove(dir_ / "cursors.json");
        LoopbackHttpServer server([&](const SeenRequest& r) {
            if (r.body.starts_with("DESCRIBE"))
                return CannedReply{200, R"({"name":"id","type":"UInt32"})"
                                        "\n"
                                        R"({"name":"ts","type":"UInt32"})"};
            const auto last = number_after(r.target, "param_last=");
            const bool within = r.body.find("` = {last:") != std::string::npos;
            const auto limit = number_after(r.body, " LIMIT ").value_or(0);
            const auto offset = number_after(r.body, " OFFSET ").value_or(0);
            std::vector<Row> picked;
            for (const auto& row : c.table) {
                // "within" keeps the rows equal to the cursor and "after" those greater than it;
                // without a cursor every row is kept.
                if (last && (within ? row.ts != *last : row.ts <= *last)) continue;
                picked.push_back(row);
            }
            // A stable sort keeps rows of equal ts in table order, so an offset means the same row
            // in each request, as the ordering by whole row ensures on a server.
            std::stable_sort(picked.begin(), picked.end(), [](const Row& a, const Row& b) { return a.ts < b.ts; });
            std::string body;
            for (long i = offset; i < static_cast<long>(picked.size()) && i < offset + limit; ++i) {
                const auto& row = picked[static_cast<std::size_t>(i)];
                // Just the name holds the bad byte. The cursor stays legible in the text of the
                // line, so the line can still count in the page.
                body += fmt::format(R"({{"id":{},"name":"{}","ts":{},"__kelm_cursor":"{}"}})", row.id,
                                    row.unreadable ? "\xff" : "ok", row.ts, row.ts) +
                        "\n";
            }
            return CannedReply{200, body};
        });
        auto state = make_query_state("clickhouse", query("SELECT * FROM t", "ts"));
        std::set<int> arrived;
        // One empty run does not prove the end: a page whose deliverable lines are all unreadable
        // gives no records although the walk moves on. Two in a row do end the loop, and the limit
        // of 20 stops a walk that never gets further.
        for (int quiet = 0, run = 0; quiet < 2 && run < 20; ++run) {
            auto records = run_clickhouse_query(*client_, section(server), state, {true, 3});
            ASSERT_FALSE(state.last_error) << *state.last_error;
            quiet = records.empty() ? quiet + 1 : 0;
            for (auto& r : records) {
                arrived.insert(r.record.metadata.at("raw").at("id").get<int>());
                r.ack->settle(core::AckOutcome::Done);
            }
        }
        std::set<int> readable;
        for (const auto& row : c.table) {
            if (!row.unreadable) readable.insert(row.id);
        }
        EXPECT_EQ(arrived, readable);
        // The tables are listed in ascending ts, so the last row holds the highest value. The
        // saved cursor must reach it past the unreadable lines, or they would be read again after
        // a restart.
        EXPECT_EQ(load_sql_cursor("clickhouse:q1"), std::to_string(c.table.back().ts));
    }
}

TEST_F(ClickHouseSourceTest, FailuresBecomeOneOfflineRecord) {
    // A cursor of nullopt is a query without cursor column, which skips the DESCRIBE. The request
    // count shows how far the run got before it failed.
    struct Case {
        const char* what;
        std::optional<std::string> cursor;
        CannedReply reply;
        std::string error;
        std::size_t requests;
    };
    // The two bad names are refused before anything is sent, so their empty replies go unused.
    // Where a DESCRIBE comes first, its failure ends the run and the query itself is not sent.
    const std::vector<Case> cases = {
        {"bad column", "ts-1", {}, "q1 query failed: invalid cursor_column 'ts-1'", 0},
        {"empty column", "", {}, "q1 query failed: invalid cursor_column ''", 0},
        {"column missing",
         "ts",
         {200, R"({"name":"id","type":"UInt32"})"},
         "q1 query failed: cursor_column 'ts' not found in query result",
         1},
        {"type with a time zone",
         "ts",
         {200, R"j({"name":"ts","type":"DateTime('Europe/Berlin')"})j"},
         "q1 query failed: unsupported cursor_column type 'DateTime('Europe/Berlin')'",
         1},
        {"type not text",
         "ts",
         {200, R"({"name":"ts","type":5})"},
         "q1 query failed: cursor_column 'ts' not found in query result",
         1},
        {"server error",
         std::nullopt,
         {404, " no such table \n"},
         "q1 query failed: HTTP 404 Not Found: no such table",
         1},
        {"read-only refusal",
         std::nullopt,
         {500, "Code: 164. DB::Exception: Cannot execute query in readonly mode"},
         "q1 query failed: HTTP 500 Internal Server Error: Code: 164. DB::Exception: Cannot execute query in readonly "
         "mode",
         1},
        // A server failing while it streams the rows has answered 200 already.
        {"exception after rows",
         std::nullopt,
         {200, "{\"a\":1}\nCode: 396. DB::Exception: Limit for result exceeded\n"},
         "q1 query failed: HTTP 200 OK: Code: 396. DB::Exception: Limit for result exceeded",
         1},
        {"exception of an older server",
         std::nullopt,
         {200, "{\"a\":1}\nCode: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero"},
         "q1 query failed: HTTP 200 OK: Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' "
         "function is non zero",
         1},
        {"exception framed by a newer server",
         std::nullopt,
         {200,
          "{\"a\":1}\r\n__exception__\r\nabcd\r\nCode: 159. DB::Exception: Timeout exceeded\r\n45 abcd\r\n"
          "__exception__\r\n"},
         "q1 query failed: HTTP 200 OK: Code: 159. DB::Exception: Timeout exceeded",
         1},
        // Servers that write the exception in the output format end the
        // rows with one more row holding only it.
        {"exception written as a last row",
         std::nullopt,
         {200,
          "{\"a\":1}\n{\"a\":2}\n{\"exception\":\"Code: 395. DB::Exception: Value passed to 'throwIf' "
          "function is non-zero\"}\n"},
         "q1 query failed: HTTP 200 OK: Code: 395. DB::Exception: Value passed to 'throwIf' function is non-zero",
         1},
        {"describe cut short",
         "ts",
         {200, "{\"name\":\"ts\",\"type\":\"UInt32\"}\nCode: 159. DB::Exception: Timeout exceeded"},
         "q1 query failed: HTTP 200 OK: Code: 159. DB::Exception: Timeout exceeded",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server([&](const SeenRequest&) { return c.reply; });
        auto state = make_query_state("clickhouse", query("SELECT * FROM t", c.cursor));
        auto records = run_clickhouse_query(*client_, section(server), state);
        // Rows that came before an exception are discarded: {"a":1} was read, yet the offline
        // record is the sole result. A cut-off result is thus not mistaken for a complete one.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].record.status.state, core::RunState::offline);
        EXPECT_EQ(state.last_error, c.error);
        // An answered failure is not retried, nor followed by a kill request, as either would
        // raise the count.
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

// A row that merely mentions an exception is a row like any other, and so
// are the rows of a result whose only column is named "exception" (a query
// of a failure log).
TEST_F(ClickHouseSourceTest, RowsThatTalkAboutExceptionsAreRows) {
    // A last row holding nothing but "exception" is a failure when the rows before it have other
    // columns. Here it has a second member, stands alone, or follows rows of the same shape, so it
    // is data.
    const struct {
        const char* what;
        std::string body;
        std::size_t rows;
    } cases[] = {
        {"mentions among other members",
         std::string(R"({"text":"Code: 1. DB::Exception: quoted"})") + "\n" + R"({"a":2})" + "\n" +
             R"({"exception":"Code: 1. DB::Exception: a column of that name","b":3})" + "\n",
         3},
        {"one row of a column named exception", std::string(R"({"exception":"Code: 60. DB::Exception: gone"})") + "\n",
         1},
        {"rows of a column named exception",
         std::string(R"({"exception":"Code: 60. DB::Exception: t"})") + "\n" +
             R"({"exception":"Code: 61. DB::Exception: u"})" + "\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server([&](const SeenRequest&) { return CannedReply{200, c.body}; });
        auto state = make_query_state("clickhouse", query("SELECT * FROM t", std::nullopt));
        EXPECT_EQ(run_clickhouse_query(*client_, section(server), state).size(), c.rows);
        // A failure would also yield one record, so for the single-row case the count proves
        // nothing without this check.
        EXPECT_FALSE(state.last_error);
    }
}

// A server that never answers: the kill sent after the query gave up is
// bounded by what is left of the exchange's deadline, not by another whole
// request limit of the client.
TEST_F(ClickHouseSourceTest, TheKillOfAQueryThatNeverAnsweredIsBoundedToo) {
    // A client of its own, since the fixture's client_ would bring its own time limit and the
    // bound below is worked out from ten seconds.
    auto options = net::client_builder();
    options.request_timeout = std::chrono::seconds(10);
    auto slow = net::HttpClient::build(options);
    ASSERT_TRUE(slow);
    // The handler hangs on every request, so the kill gets no answer either.
    LoopbackHttpServer server([](const SeenRequest&) { return CannedReply{.hang = true}; });
    auto state = make_query_state("clickhouse", query("SELECT * FROM t", std::nullopt));
    const auto began = std::chrono::steady_clock::now();
    const auto records = run_clickhouse_query(**slow, section(server), state);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(records.size(), 1u);
    // Just the prefix is compared; what follows is the HTTP client's own wording for the timeout.
    EXPECT_TRUE(state.last_error && state.last_error->starts_with("q1 query failed: request failed: "));
    // Ten seconds for the query and at most five for its kill; a second
    // whole limit would make twenty.
    EXPECT_LT(took, std::chrono::seconds(18));
}

// The Nullable wrapper goes, but the inner type keeps its precision and its 'UTC' argument. A
// DateTime in another zone is refused, as the failure cases show.
TEST_F(ClickHouseSourceTest, TypeWrappersAreStripped) {
    LoopbackHttpServer server([](const SeenRequest& r) {
        if (r.body.starts_with("DESCRIBE"))
            return CannedReply{200, R"j({"name":"ts","type":"Nullable(DateTime64(3, 'UTC'))"})j"};
        return CannedReply{200, ""};
    });
    auto state = make_query_state("clickhouse", query("SELECT * FROM t", "ts"));
    EXPECT_TRUE(run_clickhouse_query(*client_, section(server), state).empty());
    EXPECT_EQ(state.cursor_type, "DateTime64(3, 'UTC')");
    EXPECT_FALSE(state.last_error);
}

}  // namespace
}  // namespace kelm::sources::sql

namespace kelm::sources::sql {
namespace {

// poll runs only due queries, read runs all; a caller without
// acknowledgements takes the rows as delivered, so the cursor moves.
TEST_F(ClickHouseSourceTest, AdapterPollReadAndDescriptors) {
    // The same row comes back whatever the cursor condition says, so each run that reaches the
    // server delivers one record. The counts below therefore count runs.
    LoopbackHttpServer server([](const SeenRequest& r) {
        if (r.body.starts_with("DESCRIBE")) return CannedReply{200, R"({"name":"ts","type":"UInt64"})"};
        return CannedReply{200, R"({"id":1,"__kelm_cursor":"7"})"};
    });
    auto q = query("SELECT * FROM t", "ts");
    q.interval_ms = 3600000;
    std::vector<SqlQueryState> queries;
    queries.push_back(make_query_state("clickhouse", q));
    ClickHouseAdapter adapter("clickhouse-main", section(server), std::move(queries), client_);
    ASSERT_TRUE(adapter.start());
    EXPECT_EQ(adapter.poll()->size(), 1u) << "never run: due";
    EXPECT_EQ(load_sql_cursor("clickhouse:q1"), "7");
    EXPECT_TRUE(adapter.poll()->empty()) << "an hour has not passed";
    // The query is no more due than it was for the poll before, but read does not look at the
    // interval.
    EXPECT_EQ(adapter.read()->size(), 1u);
    const auto d = adapter.descriptor();
    EXPECT_EQ(d.key(), "clickhouse:clickhouse-main");
    EXPECT_TRUE(d.connected);
    // One row from the first poll and one from read; the poll in between sent nothing.
    EXPECT_EQ(d.data_points, 2u);
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE(adapter.descriptor().connected);
    // A fatal check, because the next line indexes the list.
    ASSERT_EQ(adapter.device_descriptors().size(), 1u);
    EXPECT_EQ(adapter.device_descriptors()[0].key(), "clickhouse:q1");
}

// An interval of centuries, or "no limit", is held to the clock's range
// rather than wrapped: an hour after its last run the query is not due.
TEST(QueryDue, AHugeIntervalIsNotDueAnHourLater) {
    // The first two do not fit a signed 64-bit count at all. The third does as milliseconds, but
    // is 10^19 nanoseconds, beyond the limit of about 9.2 * 10^18 of a clock that counts in
    // nanoseconds.
    const std::uint64_t huge[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    // A fixed time point keeps the test independent of the machine's uptime. It lies past the
    // epoch, so adding the largest interval to it would overflow as well.
    const auto ran_at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    for (const std::uint64_t ms : huge) {
        SCOPED_TRACE(ms);
        auto q = query("SELECT 1");
        q.interval_ms = ms;
        auto state = make_query_state("clickhouse", q);
        state.last_run = ran_at;
        // A wrapped interval could turn negative and put the due time before the last run, so the
        // query would run on every poll.
        EXPECT_FALSE(query_due(state, ran_at + std::chrono::hours(1)));
    }
}

}  // namespace
}  // namespace kelm::sources::sql
