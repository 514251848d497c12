/*
 * Pins the pure text steps around a ClickHouse request, so no server or HTTP client is needed.
 * Percent encoding is checked alone first, then as the step the URL builder applies to the
 * database name. Row reading is checked on hand-written bodies, and the last test feeds the
 * writer's output back through the reader, so the two must agree on line framing.
 */
#include "sql/clickhouse/clickhouse_http.hpp"

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"

namespace kelm::sources::sql {
namespace {

TEST(PercentEncodeUnreserved, KeepsOnlyTheUnreservedBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"\xC3\xA9", "%C3%A9"},
        {"2024-01-01 00:00:00'", "2024-01-01%2000%3A00%3A00%27"},
        {"%&=+?#", "%25%26%3D%2B%3F%23"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_unreserved(in), out) << in;
}

TEST(ClickHouseQueryUrl, BaseDatabaseAndParametersInOrder) {
    struct Case {
        ClickHouseSettings settings;
        std::vector<std::string> extra;
        std::string url;
    };
    // The database is encoded by the builder ("my db" becomes "my%20db") and comes first; extras
    // are appended as given, so callers must encode them beforehand.
    const std::vector<Case> cases = {
        {{"http://ch:8123///", std::nullopt}, {}, "http://ch:8123/"},
        {{"http://ch:8123", std::nullopt}, {}, "http://ch:8123/"},
        {{"http://ch:8123/", "sales"}, {}, "http://ch:8123/?database=sales"},
        {{"http://ch:8123", "my db"}, {"param_last=5"}, "http://ch:8123/?database=my%20db&param_last=5"},
        {{"http://ch:8123/x/", std::nullopt}, {"a=1", "b=2"}, "http://ch:8123/x/?a=1&b=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(clickhouse_query_url(c.settings, c.extra), c.url);
}

TEST(ParseJsonEachRow, SkipsBlankAndUnparseableLines) {
    core::test_support::LogCapture log("kelm_loom::adapters::clickhouse");
    // Four lines: a CR that trimming removes, a blank, a refused one, and a last row with no line
    // feed, which must still be read.
    const auto rows = parse_json_each_row("{\"a\":1}\r\n\n  plain words here\n {\"b\":\"x\"}");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], nlohmann::json({{"a", 1}}));
    EXPECT_EQ(rows[1], nlohmann::json({{"b", "x"}}));
    // Blank lines are dropped before the parser runs, so only the plain words are logged.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("debug: clickhouse: skipping unparseable row: ")) << log.lines()[0];
}

TEST(ParseJsonEachRow, AnyJsonTypeIsARow) {
    const auto rows = parse_json_each_row("1\n\"t\"\nnull\n[1]\n");
    ASSERT_EQ(rows.size(), 4u);
    // A JSON null is a parsed value, not a failed result, so it stays a row.
    EXPECT_TRUE(rows[2].is_null());
    EXPECT_TRUE(parse_json_each_row("").empty());
    EXPECT_TRUE(parse_json_each_row("\r\n \n").empty());
}

TEST(EncodeJsonEachRow, OneLinePerRecordEachEndingInALineFeed) {
    EXPECT_EQ(encode_json_each_row({}).value(), "");
    std::vector<sinks::SinkRow> rows(2);
    rows[0].record.machine.id = "m1";
    rows[1].record.machine.id = "m2";
    const auto body = encode_json_each_row(rows).value();
    const auto first = body.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(body.back(), '\n');
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2);
    EXPECT_EQ(body.substr(0, first), core::encode_record_json(rows[0].record).value());
    // The length leaves out both line feeds: for "ab\ncd\n", first is 2 and 6 - 2 - 2 takes the
    // two bytes "cd".
    EXPECT_EQ(body.substr(first + 1, body.size() - first - 2), core::encode_record_json(rows[1].record).value());
    // Each line reads back as its own record.
    const auto back = parse_json_each_row(body);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1]["machine"]["id"], "m2");
}

}  // namespace
}  // namespace kelm::sources::sql
