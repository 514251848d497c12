/*
 * Pins down how sql node settings are read, written back and refused, and how the mode word is
 * interpreted. Reading checks presence, duplicates and types but leaves values untouched, so a
 * blank query or a mode such as ' Execute ' gets through here and is judged later, by
 * SqlNodeMode::parse and the statement check. The tests hand tables of input and expected text to
 * shared helpers or loop over them.
 */
#include "nodes/sql/sql_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

using core::test_support::expect_errors;
using core::test_support::expect_errors_without_position;
using core::test_support::expect_round_trips;

// Each pair is the input and the JSON it is written back as. The largest 64-bit value has to
// survive exactly, which a detour through a double or a signed integer would break. In the array
// form a ~ skips a member and a short array leaves the trailing ones absent: the last case has no
// eighth element, so `timeout_ms` is not written.
TEST(SqlNodeSpec, ReadsBothFormsAndWritesOnlyGivenMembersBack) {
    expect_round_trips<SqlNodeSpec>({
        {"{id: q, query: SELECT 1}", R"({"id":"q","query":"SELECT 1"})"},
        {"{id: q, query: 'UPDATE t SET a = ${a}', mode: execute, into: res, first: false, read_only: false, "
         "max_rows: 0, timeout_ms: 5}",
         R"({"id":"q","query":"UPDATE t SET a = ${a}","mode":"execute","into":"res","first":false,)"
         R"("read_only":false,"max_rows":0,"timeout_ms":5})"},
        // Values are kept as written; they are checked when the flow compiles.
        {"{id: q, query: ' ', mode: ' Execute ', into: _x}",
         R"({"id":"q","query":" ","mode":" Execute ","into":"_x"})"},
        {"{id: q, query: x, max_rows: 18446744073709551615}",
         R"({"id":"q","query":"x","max_rows":18446744073709551615})"},
        // Null counts as absent; the node's `type` and unknown members pass unread.
        {"{type: sql, id: q, query: x, mode: ~, into: ~, first: ~, read_only: ~, max_rows: ~, timeout_ms: ~, y: 1}",
         R"({"id":"q","query":"x"})"},
        // The array form, in the order of the members.
        {"[q, x, execute, ~, true, ~, 10]", R"({"id":"q","query":"x","mode":"execute","first":true,"max_rows":10})"},
    });
}

TEST(SqlNodeSpec, RefusesMissingDuplicateAndMistypedMembers) {
    expect_errors<SqlNodeSpec>({
        {"{query: x}", "missing field `id` at line 1 column 9"},
        {"{id: q}", "missing field `query` at line 1 column 6"},
        {"{id: q, query: x, query: y}", "duplicate field `query` at line 1 column 26"},
    });
    // Type errors name the member first. A fraction or a negative number is refused for the
    // unsigned members, not rounded or wrapped, and an unquoted yes is a string, not a boolean.
    expect_errors_without_position<SqlNodeSpec>({
        {"{id: q, query: x, max_rows: -1}", "max_rows: invalid value: integer `-1`, expected u64"},
        {"{id: q, query: x, timeout_ms: 1.5}", "timeout_ms: invalid type: floating point `1.5`, expected u64"},
        {"{id: q, query: x, first: yes}", "first: invalid type: string \"yes\", expected a boolean"},
        {"{id: q, query: 1}", "query: invalid type: integer `1`, expected a string"},
        {"{id: q, query: x, mode: [query]}", "mode: invalid type: sequence, expected a string"},
    });
}

// Trimming covers Unicode blanks such as U+00A0 and U+2003, and a word that is blank after it
// counts as absent. The error quotes the trimmed word, so " Execute " is reported as 'Execute'.
TEST(SqlNodeMode, TrimsTheWordAndMatchesItExactly) {
    const std::string bad = "sql node 'q1': mode must be \"query\" or \"execute\", got '";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "query"},
        {"", "query"},
        {" \t", "query"},
        {"query", "query"},
        {"execute", "execute"},
        {"  execute\n", "execute"},
        {"\u00a0execute\u2003", "execute"},
        {" Execute ", bad + "Execute'"},
        {"QUERY", bad + "QUERY'"},
        {"exec", bad + "exec'"},
        {"query;", bad + "query;'"},
    };
    for (const auto& [mode, expected] : cases) {
        SqlNodeSpec spec{.id = "q1", .query = "SELECT 1", .mode = mode};
        auto parsed = SqlNodeMode::parse(spec);
        // Success and failure are folded into one string, so a single comparison covers both kinds
        // of case.
        const std::string got =
            parsed ? (*parsed == SqlNodeMode::Execute ? "execute" : "query") : parsed.error().message;
        EXPECT_EQ(got, expected) << mode.value_or("<absent>");
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
