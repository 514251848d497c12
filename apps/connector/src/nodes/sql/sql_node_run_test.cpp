/*
 * Exercises a sql node without a working database: parameter values are resolved from a record or
 * the environment, and the step is run to its Continue, Fail or Retry outcome. Nodes come from
 * built(), so a statement has to pass the compile check before a test can run it. Passing a
 * recorder to run_step turns the step into a dry run, whose effects are then read back from that
 * recorder. The pool setting and the registered secret values live outside the node, so the tests
 * that depend on them set them up themselves.
 */
#include "nodes/sql/sql_node_run.hpp"

#include <gtest/gtest.h>

#include "nodes/sql/sql_node_test_support.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

using nlohmann::json;
using testing::built;
using testing::failure_message;
using testing::passed_record;
using testing::run_step;

// The id is fixed to "q", which is why the expected messages name node 'q'. Without `env` a
// ${var:...} has nowhere to be looked up, and resolving it fails.
SqlRunNode node_of(std::string query, std::shared_ptr<const node_env::HttpEnv> env = nullptr) {
    return SqlRunNode(built({.id = "q", .query = std::move(query)}), std::move(env));
}

TEST(SqlRunNode, ResolvesParametersFromTheRecord) {
    // `n` is present with a null value, so ${n} binds null without a "?"; `missing` has no entry
    // at all and needs the "?" to do the same.
    const json record = {{"a", {{"b", 1}}}, {"items", {"x", "y"}}, {"n", nullptr}};
    const struct {
        const char* query;
        std::optional<json> values;  // none: fails
        std::string error = {};
    } cases[] = {
        {"SELECT ${a.b}, ${n}", json{1, nullptr}},
        {"SELECT ${missing.b?}", json{nullptr}},
        {"SELECT ${items.0}, ${items.+1}", json{"x", "y"}},
        {"SELECT ${items.-1?}", json{nullptr}},
        {"SELECT ${a}", json{{{"b", 1}}}},
        {"SELECT ${missing.b}", std::nullopt,
         "sql node 'q': ${missing.b} is not in the record (write ${missing.b?} to bind NULL when it is missing)"},
        {"SELECT ${items.2}", std::nullopt,
         "sql node 'q': ${items.2} is not in the record (write ${items.2?} to bind NULL when it is missing)"},
        {"SELECT ${secret:erp}", std::nullopt,
         "sql node 'q': secret 'erp' used by a sql node is not allowed (add `secret:erp` to "
         "transform.executor.http_env_allowlist)"},
        {"SELECT ${var:PLANT}", std::nullopt,
         "sql node 'q': ${var:PLANT} used by a sql node: variables are not configured"},
    };
    for (const auto& c : cases) {
        auto values = node_of(c.query).resolve_sql_params(record);
        if (c.values) {
            ASSERT_TRUE(values) << c.query << ": " << values.error().message;
            // Values come back in the order of the parameter numbers, so the first array element
            // belongs to $1.
            EXPECT_EQ(json(*values), *c.values) << c.query;
        } else {
            ASSERT_FALSE(values) << c.query;
            EXPECT_EQ(values.error().message, c.error) << c.query;
        }
    }
}

TEST(SqlRunNode, ResolvesReferencesThroughTheEnvironment) {
    auto env = std::make_shared<node_env::HttpEnv>();
    env->vars = [](std::string_view name) -> std::optional<std::string> {
        if (name == "PLANT") return "p1";
        return std::nullopt;
    };
    // Both sources end up in one list: $1 comes from the lookup above, $2 from the record.
    auto values = node_of("SELECT ${var:PLANT}, ${x}", env).resolve_sql_params(json{{"x", 2}});
    ASSERT_TRUE(values) << values.error().message;
    EXPECT_EQ(json(*values), json({"p1", 2}));
}

TEST(SqlRunNode, FailsBeforeTouchingTheDatabase) {
    // With no pool set and none given to the node, the absent database is the last thing to fail.
    // The first two records show the order: the array has no `x` either, yet its type is reported,
    // and the empty object is refused for `x`, not for the pool.
    set_sql_node_pool(std::nullopt);
    const auto node = node_of("SELECT ${x}");
    const struct {
        json record;
        std::string message;
    } cases[] = {
        {json::array({1}), "sql node 'q': the record must be a JSON object to store the result in"},
        {json::object(), "sql node 'q': ${x} is not in the record (write ${x?} to bind NULL when it is missing)"},
        {{{"x", 1}}, "sql node 'q': Postgres is not configured (enable the `postgres:` section)"},
    };
    for (const auto& c : cases) {
        const auto out = run_step(node, c.record);
        EXPECT_EQ(failure_message(out, false), c.message) << c.record.dump();
        // std::get throws when the outcome is not a Fail, and the ASSERT on the size keeps
        // trace[0] from being read in an empty list.
        const auto& trace = std::get<records::outcome::Fail>(out).trace;
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].kind, "sql");
        EXPECT_EQ(trace[0].port, "out");
        EXPECT_EQ(trace[0].status, model::TraceStatus::Fail);
        EXPECT_EQ(trace[0].message, c.message);
    }
    // A record that is not an object fails first, also in a dry run.
    records::TestRecorder recorder;
    EXPECT_EQ(failure_message(run_step(node, json::array(), &recorder), false),
              "sql node 'q': the record must be a JSON object to store the result in");
    EXPECT_TRUE(recorder.sink_effects().empty());
}

TEST(SqlRunNode, DryRunRecordsTheStatementWithSecretsMasked) {
    // Masking goes by the registered value: the token sits in an ordinary record field, not behind
    // a ${secret:...} placeholder.
    secrets::register_secret_value("tok-123456");
    records::TestRecorder recorder;
    const SqlRunNode node(built({.id = "q", .query = "UPDATE t SET a = ${a} WHERE k = ${k}", .mode = "execute"}),
                          nullptr);
    const json record = {{"a", "tok-123456"}, {"k", 7}};
    const auto out = run_step(node, record, &recorder);
    // Unregistered before the first check, because a failing ASSERT returns from the test and
    // would leave the value registered for later ones.
    secrets::unregister_secret_value("tok-123456");
    // The frame passed on still holds the real token; the mask appears in the recorded effect.
    EXPECT_EQ(passed_record(out), record);
    const auto& frame = std::get<records::outcome::Continue>(out).frames.at(0);
    ASSERT_EQ(frame.trace.size(), 1u);
    EXPECT_EQ(frame.trace[0].status, model::TraceStatus::Ok);
    EXPECT_EQ(frame.trace[0].message, "dry run: statement not executed (frame passed through unchanged)");
    const auto effects = recorder.sink_effects();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].node_id, "q");
    EXPECT_EQ(effects[0].sink, "sql");
    // Parameters are recorded as JSON text, so the string keeps its quotes around the mask and the
    // number 7 becomes "7".
    EXPECT_EQ(effects[0].record, json({{"statement", "UPDATE t SET a = $1 WHERE k = $2"},
                                       {"parameters", {"\"***\"", "7"}},
                                       {"mode", "execute"},
                                       {"read_only", false}}));
}

TEST(SqlRunNode, UnreachableServerRetries) {
    postgres::PostgresConfig section;
    section.enabled = true;
    // Nothing is expected to listen on port 1 of the loopback address. The pool is still built
    // without error, so the failure shows up when the step asks for a connection.
    section.url = "postgres://u:p@127.0.0.1:1/db";
    section.sslmode = postgres::PostgresSslMode::disable;
    postgres::PgPoolLimits limits;
    limits.max_size = 1;
    limits.create_timeout = std::chrono::milliseconds(500);
    auto pool = postgres::build_postgres_config(section, limits);
    ASSERT_TRUE(pool) << pool.error().message;
    const SqlRunNode node(built({.id = "q", .query = "SELECT 1"}), nullptr, std::make_shared<SqlNodePool>(*pool));
    // `true` asks for a Retry outcome; a Fail would give an empty message here. Just the prefix is
    // compared, since the rest depends on how the connection attempt failed.
    const auto message = failure_message(run_step(node, json::object()), true);
    EXPECT_TRUE(message.starts_with("sql node 'q': no database connection: ")) << message;
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
