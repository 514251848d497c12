// Building one node: each kind's own checks run first and their message is
// the build error; a kind without a run-time in this build says so.
#include "engine/compile/node_builders.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/compile/compile_test_support.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"
#include "flow/node_env/node_env_test_support.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/sql/sql_node_run.hpp"

namespace kelm::pipeline::compile {
namespace {

using nlohmann::json;
using pipeline::testing::node;

// Each build_node call here gets the same limits, so outcomes differ by spec and builders alone.
const ScriptLimits kJs{8, std::chrono::milliseconds(100)};

// Folds the outcome into one string that a table row can compare directly: a refusal gives its
// formatted error and a success gives "<built>". A check that lets a bad setting through therefore
// shows up as a plain mismatch, and error() is not read on a built node.
std::string build_error(const NodeSpec& spec, const NodeBuilders& builders) {
    auto built = build_node(spec, kJs, builders);
    if (built) return "<built>";
    return built.error().fmt();
}

// One valid setting of every kind but pass, with its kind word.
std::vector<std::pair<std::string, NodeSpec>> valid_settings() {
    const json email{{"smtp", {{"host", "mail.example.com"}}},
                     {"from", "${sender}"},
                     {"to", "ops@example.com"},
                     {"subject", "Report"},
                     {"body", "see attachment"}};
    // The host key is the SHA256: prefix with 43 filler characters, as long as a 32-byte digest is
    // in unpadded base64.
    const json sftp{{"sftp",
                     {{"host", "files.example.com"},
                      {"username", "partner"},
                      {"password", "${secret:sftp_password}"},
                      {"host_key", "SHA256:" + std::string(43, 'k')}}},
                    {"dir", "/out"},
                    {"filename", "orders-${order}.csv"}};
    // The first member has to be the exact kind word, because the test compares it with the built
    // node's kind() and looks it up in with_run_time. The id 'n' is shared by all entries, since
    // the expected messages name it.
    return {
        {"transform", node("transform", "n", {{"backend", "dsl"}, {"script_inline", "set metadata.a = 1"}})},
        {"http", node("http", "n", {{"url", "https://api.example.com/orders"}})},
        {"map", node("map", "n", {{"over", "items"}, {"max", 5}})},
        {"filter", node("filter", "n", {{"when", "metadata.temp > 80"}})},
        {"branch", node("branch", "n", {{"branches", {{{"port", "hot"}, {"when", "metadata.temp > 80"}}}}})},
        {"printer", node("printer", "n", {{"printer", "zebra-1"}, {"message", "label"}})},
        {"dedupe", node("dedupe", "n", {{"key", "${order.id}"}})},
        {"join", node("join", "n")},
        {"ledger", node("ledger", "n", {{"ledger", "payments"}, {"side", "hub"}, {"key", "${payment.id}"}})},
        {"reconcile", node("reconcile", "n",
                           {{"name", "daily"},
                            {"left", {{"ledger", "payments"}, {"side", "hub"}}},
                            {"right", {{"ledger", "payments"}, {"side", "doku"}}}})},
        {"event", node("event", "n", {{"event_type", "payment.confirmed"}})},
        {"validate", node("validate", "n", {{"schema", "payment.confirmed"}})},
        {"lookup", node("lookup", "n", {{"table", "outlets"}, {"key", "${outlet_code}"}, {"into", "outlet"}})},
        {"soap", node("soap", "n", {{"url", "https://ws.example.com/soap"}, {"body", "<GetOrder/>"}})},
        {"sql", node("sql", "n", {{"query", "SELECT * FROM t WHERE id = ${id}"}})},
        {"email", node("email", "n", email)},
        {"sftp", node("sftp", "n", sftp)},
        {"approve", node("approve", "n")},
        {"verify", node("verify", "n", {{"code", "${scan.code}"}})},
    };
}

// Each spec is built twice: with the default builders, where it either builds or ends in the "not
// available" message, and with the stubs, where it has to build. The second build proves the
// settings valid, so a refusal in the first can only come from the missing run-time.
TEST(BuildNode, EveryKindWithoutARunTimeSaysSoAfterItsChecksPass) {
    // Not const, since the catalogue lookup is replaced below. With an empty catalogue the event
    // and validate settings would be refused before their run-time was reached.
    auto builders = default_node_builders();
    // The process-wide catalogue of this test holds no types.
    builders.event_type_known = [](std::string_view type) { return type == "payment.confirmed"; };
    const auto stubs = testing::stub_builders();
    // The kinds whose run-time this build has build their own node.
    const std::vector<std::string> with_run_time = {"transform", "filter",    "branch",  "map",     "dedupe", "join",
                                                    "event",     "validate",  "lookup",  "sql",     "http",   "soap",
                                                    "ledger",    "reconcile", "approve", "printer", "verify", "email"};
    for (const auto& [kind, spec] : valid_settings()) {
        // Of the kinds in valid_settings only sftp is not in with_run_time, so it alone takes the
        // else branch. Once a kind gains a run-time its word has to be added to that list, or the
        // else branch fails with "<built>".
        if (std::find(with_run_time.begin(), with_run_time.end(), kind) != with_run_time.end()) {
            auto own = build_node(spec, kJs, builders);
            // This has to stop the test on failure, because the next line dereferences the node.
            ASSERT_TRUE(own) << kind << ": " << own.error().fmt();
            EXPECT_EQ((*own)->kind(), kind);
        } else {
            // The "script failed to compile" prefix is used for kinds that have no script too; the
            // reason proper follows the colon.
            EXPECT_EQ(build_error(spec, builders),
                      "node 'n' script failed to compile: node kind '" + kind + "' is not available in this build")
                << kind;
        }
        // The same settings build once the kind has a run-time.
        auto built = build_node(spec, kJs, stubs);
        ASSERT_TRUE(built) << kind << ": " << built.error().fmt();
        EXPECT_EQ((*built)->kind(), kind);
    }
    // pass is not in valid_settings, so its build with the default builders is checked here. It
    // takes no settings and needs no entry in with_run_time.
    auto pass = build_node(node("pass", "p"), kJs, builders);
    ASSERT_TRUE(pass) << pass.error().fmt();
    EXPECT_EQ((*pass)->kind(), "pass");
}

// Two different refusals: build_node turns the sink spec away with an error of kind many that
// carries no node id, while build_sink_node accepts the settings and stops at the missing run-time
// with an error that names node 'k'.
TEST(BuildNode, SinkSettingsAreRefusedHereAndBuiltBesideTheGraph) {
    const auto builders = default_node_builders();
    auto refused = build_node(node("sink", "k", {{"sinks", {"push"}}}), kJs, builders);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, model::PipelineGraphError::Kind::many);
    EXPECT_EQ(refused.error().fmt(), "sink nodes are built by CompiledPipeline::build");
    EXPECT_FALSE(refused.error().node_id());

    // Padding and mixed case in the names and in on_error are accepted, so the error reported next
    // is about the run-time and not about a setting.
    nodes::SinkNodeSpec spec{"k", {"Push ", "HTTP", "ch"}, " FAIL "};
    auto unavailable = build_sink_node(spec, builders);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().fmt(),
              "node 'k' script failed to compile: node kind 'sink' is not available in this build");

    // What a sink's run-time receives: the families named and its on-error policy.
    struct Case {
        // Names as a user writes them: aliases, padding, mixed case and several names for one
        // family may all occur.
        std::vector<std::string> sinks;
        std::optional<std::string> on_error;
        // Expected families in the fixed order sink_target_kind reports, not in the order written:
        // storage, clickhouse, hub comes back as hub, storage, clickhouse. Names of one family
        // collapse into one entry, so db and sqlite give storage once.
        std::vector<std::string> families;
        // " FAIL " and "Drop" are matched after trimming and without regard to case. An absent
        // on_error and the word "retry" both end up as DeadLetter.
        nodes::sink::SinkOnError policy;
    };
    const Case cases[] = {
        {{"Push ", "HTTP"}, std::nullopt, {"push"}, nodes::sink::SinkOnError::DeadLetter},
        {{"storage", "clickhouse", "hub"}, " FAIL ", {"hub", "storage", "clickhouse"}, nodes::sink::SinkOnError::Fail},
        {{"db", "sqlite"}, "Drop", {"storage"}, nodes::sink::SinkOnError::Drop},
        {{"pg"}, "retry", {"postgres"}, nodes::sink::SinkOnError::DeadLetter},
    };
    for (const auto& c : cases) {
        // Fresh builders for each row with nothing but the sink maker set, which shows that
        // build_sink_node needs no other entry. A fresh slot also keeps one row's parts from being
        // read in the next.
        NodeBuilders keeping;
        std::optional<SinkParts> got;
        keeping.make.sink = [&](SinkParts parts) -> NodePtr {
            // Copies the parts out, since the stub returned below keeps none of them.
            got = parts;
            return std::make_unique<testing::StubNode>("sink");
        };
        // The node is dropped at the end of this statement; what the row examines is the copy in
        // got.
        ASSERT_TRUE(build_sink_node(nodes::SinkNodeSpec{"k", c.sinks, c.on_error}, keeping));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, "k");
        EXPECT_EQ(sinks::sink_target_kind(got->kinds), c.families) << c.sinks.front();
        EXPECT_EQ(got->on_error, c.policy) << c.on_error.value_or("<none>");
    }
}

// The stubs give each kind in the table a run-time, so an error here can only come from the kind's
// own check, and a check that wrongly passes shows as "<built>".
TEST(BuildNode, EachKindsCheckFailsTheBuildWithItsOwnMessage) {
    NodeBuilders builders = testing::stub_builders();
    builders.event_type_known = [](std::string_view type) { return type == "payment.confirmed"; };
    struct Case {
        const char* name;
        NodeSpec spec;
        // The text after the common prefix. The filter and branch rows take it from dsl_compile
        // itself, with "when " put before the condition, so they hold the node to the parser's own
        // message and survive a rewording of it.
        std::string detail;
    };
    // In the branch row both b and c hold a broken condition, and the message expected is that of
    // b: rules are reported in order and the first failure ends the build. A verify code of three
    // spaces counts as missing, and a printer timeout of 0 is refused although the other settings
    // are valid.
    const Case cases[] = {
        {"filter condition", node("filter", "n", {{"when", "metadata.temp >"}}),
         dsl::dsl_compile("when metadata.temp >").error().message},
        {"the first bad branch rule",
         node("branch", "n",
              {{"branches",
                {{{"port", "a"}, {"when", "true"}}, {{"port", "b"}, {"when", "(("}}, {{"port", "c"}, {"when", ")"}}}}}),
         dsl::dsl_compile("when ((").error().message},
        {"verify without code", node("verify", "n", {{"code", "   "}}),
         "verify node 'n': `code` (the scanned code template) is required"},
        {"printer with two targets, both blank", node("printer", "n", {{"printer", " "}, {"jobs_from", ""}}),
         "printer node 'n': use exactly one of `printer`, `line`, `jobs_from`"},
        {"printer time cap 0", node("printer", "n", {{"printer", "z"}, {"message", "m"}, {"timeout_ms", 0}}),
         "printer node 'n': timeout_ms must be non-zero"},
        {"event type missing from the catalogue", node("event", "n", {{"event_type", "order.shipped"}}),
         "unknown event type 'order.shipped': add it to the event catalogue first (PUT /api/events/order.shipped)"},
        {"validate schema missing from the catalogue", node("validate", "n", {{"schema", "order.shipped"}}),
         "unknown event type 'order.shipped': add it to the event catalogue first (PUT /api/events/order.shipped)"},
        {"dedupe key without a placeholder", node("dedupe", "n", {{"key", "order-id"}}),
         "`key` 'order-id' has no ${path} placeholder: every record would share one key"},
        {"sftp format",
         node("sftp", "n",
              {{"sftp",
                {{"host", "files.example.com"},
                 {"username", "partner"},
                 {"password", "${secret:sftp_password}"},
                 {"host_key", "SHA256:" + std::string(43, 'k')}}},
               {"dir", "/out"},
               {"filename", "orders.csv"},
               {"format", "xml"}}),
         "sftp node 'n': format must be json, ndjson, csv or text, got 'xml'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_error(c.spec, builders), "node 'n' script failed to compile: " + c.detail) << c.name;
    }
    // Without a catalogue the type is not asked about.
    builders.event_type_known = nullptr;
    // The same event_type is refused in the table above, so the null lookup is the one difference
    // that lets it build.
    EXPECT_EQ(build_error(node("event", "n", {{"event_type", "order.shipped"}}), builders), "<built>");
}

// Captures the parts each maker is handed, to show what build_node has already parsed or
// normalised before a run-time sees it.
TEST(BuildNode, WhatTheRunTimesReceive) {
    NodeBuilders b;
    std::optional<MapParts> map;
    std::optional<BranchParts> branch;
    std::optional<LookupParts> lookup;
    std::optional<SftpParts> sftp;
    std::optional<CheckedParts<nodes::LedgerNodeSpec, nodes::ledger::PreparedLedgerSettings>> ledger;
    // Returns a maker that moves its parts into the slot and answers with a stub. The inner lambda
    // is generic, so one helper fits the different parts types. It holds the slot by reference, so
    // the slot has to live until the last build through b.
    auto keep = [](auto& slot) {
        return [&slot](auto parts) -> NodePtr {
            slot = std::move(parts);
            return std::make_unique<testing::StubNode>("kept");
        };
    };
    b.make.map = keep(map);
    b.make.branch = keep(branch);
    b.make.lookup = keep(lookup);
    b.make.sftp = keep(sftp);
    b.make.ledger = keep(ledger);

    ASSERT_TRUE(build_node(node("map", "m", {{"over", "a..b.c"}, {"max", 7}}), kJs, b));
    // The path is split at each dot and empty segments are kept: a..b.c becomes four steps, the
    // second of which is the empty key.
    EXPECT_EQ(map->over, (std::vector<std::string>{"a", "", "b", "c"}));
    EXPECT_EQ(map->max, 7u);

    // A rule named "else" and the appended one are both listed.
    ASSERT_TRUE(
        build_node(node("branch", "b",
                        {{"branches", {{{"port", "hot"}, {"when", "true"}}, {{"port", "else"}, {"when", "true"}}}}}),
                   kJs, b));
    // This differs from node_output_ports, which adds no second "else" when a rule already has
    // that port. Here two rules give three ports: index 1 belongs to the rule and index 2 is the
    // appended one.
    EXPECT_EQ(branch->ports, (std::vector<std::string>{"hot", "else", "else"}));
    ASSERT_EQ(branch->rules.size(), 2u);
    EXPECT_EQ(branch->rules[1].first, "else");

    ASSERT_TRUE(build_node(
        node("lookup", "l", {{"table", "outlets"}, {"key", "${outlet_code}"}, {"set", {{"outlet.name", "name"}}}}), kJs,
        b));
    // The key arrives as a parsed template, and ${outlet_code} is its single placeholder.
    EXPECT_EQ(lookup->key.placeholder_count(), 1u);
    // The JSON object of the setting reaches the run-time as a list of pairs, key first.
    EXPECT_EQ(lookup->set, (std::vector<std::pair<std::string, std::string>>{{"outlet.name", "name"}}));

    ASSERT_TRUE(build_node(
        node("ledger", "l", {{"ledger", "payments"}, {"side", "hub"}, {"key", "${id}"}, {"amount", "  "}}), kJs, b));
    // An amount of blanks is turned into an absent one, so the run-time has to test only for
    // presence.
    EXPECT_FALSE(ledger->spec.amount);

    // The null row stands for a setting that is left out. It gives the same result as "fail", so
    // an existing file is overwritten only on request; the padded " overwrite " is trimmed before
    // it is compared.
    for (const auto& [on_exists, overwrite] :
         std::vector<std::pair<json, bool>>{{" overwrite ", true}, {"fail", false}, {nullptr, false}}) {
        json settings{{"sftp",
                       {{"host", "files.example.com"},
                        {"username", "partner"},
                        {"password", "${secret:sftp_password}"},
                        {"host_key", "SHA256:" + std::string(43, 'k')}}},
                      {"dir", "/out"},
                      {"filename", "orders.csv"}};
        // Writing a JSON null into the settings would test a different case from leaving the key
        // out.
        if (!on_exists.is_null()) settings["on_exists"] = on_exists;
        auto built = build_node(node("sftp", "s", settings), kJs, b);
        ASSERT_TRUE(built) << built.error().fmt();
        // The slot is refilled by each successful build, and the assertion above ends the test on
        // a failed one, so this never reads the parts of an earlier row.
        EXPECT_EQ(sftp->overwrite, overwrite) << on_exists.dump();
    }
}

// The engine's outbound environment reaches the sql node as it reaches the
// http and email nodes: its secret allowlist admits the node's references.
TEST(NodeBuilders, TheSqlNodeResolvesSecretsThroughTheOutboundEnvironment) {
    // Not const, because the environment is installed into these same builders between the two
    // calls of resolve.
    auto builders = default_node_builders();
    const auto spec = node("sql", "q", {{"query", "SELECT * FROM t WHERE token = ${secret:db_token} AND id = ${id}"}});
    // Builds a new node on each call and reads builders by reference, so the second call picks up
    // the environment set in between. The node dies when the lambda returns; only the resolved
    // parameters leave it.
    auto resolve = [&] {
        auto built = build_node(spec, kJs, builders);
        EXPECT_TRUE(built);
        auto* sql = built ? dynamic_cast<nodes::sql::SqlRunNode*>(built->get()) : nullptr;
        EXPECT_NE(sql, nullptr);
        // EXPECT does not stop the lambda, and ASSERT cannot be used in a function that returns a
        // value, so a failed build or a node of another type is answered with an error instead of
        // a null dereference.
        return sql ? sql->resolve_sql_params(json{{"id", 7}}) : Result<std::vector<json>>(fail("not built"));
    };
    // With no environment installed the reference is refused by name, and the message tells the
    // user which allowlist entry to add.
    EXPECT_EQ(resolve().error().message,
              "sql node 'q': secret 'db_token' used by a sql node is not allowed (add `secret:db_token` to "
              "transform.executor.http_env_allowlist)");

    auto asked = std::make_shared<node_env::testing_support::Texts>();
    // The allowlist entry carries the secret: prefix, as the message above asks, while the
    // provider table is keyed by the bare name db_token.
    auto env = node_env::testing_support::env_with(
        {"secret:db_token"}, node_env::testing_support::table_providers({{"db_token", "tok-value-1"}}, asked));
    // Has to come before the second resolve: the sql node takes its environment from the builders
    // when it is built.
    use_http_nodes(builders, nodes::http::http_node_shared(env));
    const auto values = resolve();
    ASSERT_TRUE(values) << values.error().message;
    // The parameters follow the order of the placeholders in the query, the secret first and then
    // id, and 7 stays a number instead of becoming text.
    EXPECT_EQ(json(*values), json({"tok-value-1", 7}));
}

}  // namespace
}  // namespace kelm::pipeline::compile
