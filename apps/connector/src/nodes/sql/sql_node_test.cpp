/*
 * Checks what build_sql_node makes of the settings: the compiled statement and its parameters, the
 * defaults for absent members, and the passing on of a failed statement check. Given values are
 * kept as written except for the timeout, which is pulled into its range, and the mode, which is
 * parsed.
 */
#include "nodes/sql/sql_node.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelm::pipeline::nodes::sql {
namespace {

// The trailing semicolon is gone and ${id} has become $1, with the record path kept as a parameter
// that is not optional.
TEST(BuildSqlNode, FillsTheDefaults) {
    auto node = build_sql_node(SqlNodeSpec{.id = "q1", .query = "SELECT * FROM t WHERE id = ${id};"});
    ASSERT_TRUE(node) << node.error().message;
    EXPECT_EQ(node->id, "q1");
    EXPECT_EQ(node->sql, "SELECT * FROM t WHERE id = $1");
    EXPECT_EQ(node->params, (std::vector<SqlParam>{SqlParam{SqlParam::Path{"id", false}}}));
    EXPECT_EQ(node->into, "sql");
    EXPECT_EQ(node->timeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(node->max_rows, 1000u);
    EXPECT_EQ(node->mode, SqlNodeMode::Query);
    EXPECT_FALSE(node->first);
    EXPECT_FALSE(node->read_only);
}

// An out-of-range timeout is adjusted, not refused: 5 becomes 100 and 10000000 becomes 600000,
// while both bounds themselves are kept.
TEST(BuildSqlNode, KeepsGivenValuesAndHoldsTheTimeoutWithinItsBounds) {
    const std::pair<std::uint64_t, std::int64_t> timeouts[] = {
        {0, 100}, {5, 100}, {100, 100}, {2500, 2500}, {600000, 600000}, {10000000, 600000},
    };
    for (const auto& [given, expected] : timeouts) {
        auto node = build_sql_node(SqlNodeSpec{.id = "q1", .query = "SELECT 1", .timeout_ms = given});
        ASSERT_TRUE(node) << node.error().message;
        EXPECT_EQ(node->timeout.count(), expected) << given;
    }
    // `first` and `max_rows` belong to query mode but are carried along in execute mode too.
    // `read_only` has to be false here, since true together with "execute" is refused.
    auto node = build_sql_node(SqlNodeSpec{.id = "q1",
                                           .query = "UPDATE t SET a = 1",
                                           .mode = " execute ",
                                           .into = " result",
                                           .first = true,
                                           .read_only = false,
                                           .max_rows = std::numeric_limits<std::uint64_t>::max()});
    ASSERT_TRUE(node) << node.error().message;
    EXPECT_EQ(node->mode, SqlNodeMode::Execute);
    EXPECT_EQ(node->into, " result");  // as written
    EXPECT_TRUE(node->first);
    EXPECT_EQ(node->max_rows, std::numeric_limits<std::uint64_t>::max());
}

TEST(BuildSqlNode, FailsWithTheCheckMessage) {
    // The semicolon between the two statements is not a trailing one, so it survives the trimming
    // and is found by the scan.
    auto node = build_sql_node(SqlNodeSpec{.id = "q1", .query = "SELECT 1; SELECT 2"});
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message, "sql node 'q1': one statement per node (found a ';')");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
