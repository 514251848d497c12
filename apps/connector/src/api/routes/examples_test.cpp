/*
 * Calls the example operations directly, without HTTP, on an ApiState built for each test.
 * ExampleEngine sets that state up to a chosen stage, from no engine to a protected environment.
 * InstalledExamples supplies the package examples and kExampleTable the single built-in one. One
 * of the two main documents has a mock part and the other has none, which together with the
 * environment decides how a render treats mocks. The last test reads RenderBody from JSON text, to
 * fix which nulls and members a request may hold.
 */
#include "api/routes/examples.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "core/json_writer.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"
#include "examples/example_render.hpp"
#include "examples/examples_test_support.hpp"

namespace kelm::api::routes {
namespace {

using examples::test_support::example_doc;
using examples::test_support::InstalledExamples;
using nlohmann::json;

// A flow engine whose release management is `release` (none: not
// initialised).
class ExampleReleaseSlots final : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<pipeline::ReleaseManager> release;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    // Ignores the executor passed in and returns whatever the test set. A null pointer stands for
    // an engine whose release management is not initialised.
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>&) const override {
        return release;
    }
};

// The stages run from nothing to fully configured, and each one after no_engine adds to the setup.
// The trailing underscore is there because `protected` is a keyword.
enum class ExampleEnv { no_engine, no_release, no_environment, unprotected, protected_ };

// Keep this object alive as long as its state is in use: the executor inside the state works on
// the io_context held here.
struct ExampleEngine {
    explicit ExampleEngine(ExampleEnv env) {
        // Leaves state->engine as ApiStateData created it, which is the case of a server without
        // an engine.
        if (env == ExampleEnv::no_engine) return;
        auto slots = std::make_shared<ExampleReleaseSlots>();
        pipeline::ExecutorParts parts;
        parts.runtime = io.get_executor();
        slots->exec = pipeline::PipelineExecutor::create(std::move(parts));
        if (env != ExampleEnv::no_release) {
            pipeline::ReleaseParts release_parts;
            // For no_environment the manager exists but its settings name no environment.
            // Otherwise the environment is `prod`, and its last member alone separates protected
            // from unprotected.
            if (env != ExampleEnv::no_environment)
                release_parts.settings.environment =
                    release::EnvironmentConfig{"prod", std::nullopt, env == ExampleEnv::protected_};
            slots->release = std::make_shared<pipeline::ReleaseManager>(std::move(release_parts));
        }
        state->engine = slots;
    }
    // Declared before `state` so that it is destroyed after it: members go in reverse order, and
    // the engine in the state holds an executor of this context.
    boost::asio::io_context io;
    ApiState state = std::make_shared<ApiStateData>();
};

// The package example with a mock part, which covers the node `erp`. HOOK appears both in the flow
// and in the try record, so one value must reach both: its default turns `webhook:{{HOOK}}` into
// `webhook:payments`.
json mocked_example_doc() {
    json d = example_doc("biz-webhook-erp", "business");
    d["inputs"] = json::parse(R"([
        {"key": "ERP_URL", "label": "ERP base URL", "kind": "text", "default": "https://erp.example.com",
         "real_only": true},
        {"key": "HOOK", "label": "Webhook name", "kind": "text", "default": "payments"}])");
    d["mock"] = json::parse(R"({"nodes": ["erp"], "service": "ex-erp", "services": {"ex-erp": {"endpoints": []}}})");
    d["try"] = json::parse(R"({"node": "src", "record": {"hook": "{{HOOK}}"}})");
    d["flow"] = json::parse(R"({"nodes": [{"id": "src", "type": "source", "match": "webhook:{{HOOK}}"},
        {"id": "erp", "type": "http", "url": "{{ERP_URL}}/payments"}],
        "edges": [{"id": "src-erp", "from": "src", "to": "erp"}]})");
    return d;
}

// The built-in example, without a mock part. Its placeholders stand inside JSON strings, so a
// rendered number or boolean stays a string: LIMIT 502 gives "502".
json plain_example_doc() {
    json d = example_doc("plant-modbus-deadband", "plant");
    d["inputs"] = json::parse(R"([{"key": "DEVICE", "label": "Modbus device id", "kind": "text",
        "default": "press-1"}, {"key": "LIMIT", "label": "Over-limit above", "kind": "number", "default": "85"},
        {"key": "ON", "label": "On", "kind": "text", "default": "no"}])");
    d["flow"] = json::parse(R"({"nodes": [{"id": "src", "type": "source", "match": "modbus:{{DEVICE}}",
        "limit": "{{LIMIT}}", "on": "{{ON}}"}]})");
    return d;
}

// Must stay above the table that uses it: globals of one source file are initialised in the order
// of their definition.
const std::string kPlainExample = core::to_json_text(plain_example_doc());
const examples::BuiltinText kExampleTable[] = {{"plant-modbus-deadband", kPlainExample}};

// Checks the order of the listing, the `package` member and which parts have their defaults filled
// in.
TEST(ExamplesApi, ListsBuiltinsThenPackageExamples) {
    // The second document has nothing but an id and is not a usable example. The listing leaves it
    // out without failing: one built-in and one package example make the two entries expected
    // below.
    InstalledExamples installed({{"com.acme.pack", {mocked_example_doc(), json{{"id", "broken"}}}}});
    ExampleEngine none(ExampleEnv::no_engine);
    const ApiReply reply = ExamplesApi::list(none.state, kExampleTable);
    ASSERT_EQ(reply.status, 200);
    const json& entries = reply.body["examples"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["id"], "plant-modbus-deadband");
    EXPECT_FALSE(entries[0].contains("package"));
    EXPECT_EQ(entries[1]["id"], "biz-webhook-erp");
    EXPECT_EQ(entries[1]["package"], "com.acme.pack");
    // The listing fills defaults into the try record, while the flow keeps its placeholders, as
    // the `match` at the end of this test shows.
    EXPECT_EQ(entries[1]["try"]["record"]["hook"], "payments");
    EXPECT_EQ(reply.body["mock_available"], true);

    // One example: the entry alone, without `package`, also from a package.
    const ApiReply one = ExamplesApi::get("biz-webhook-erp", kExampleTable);
    // Lookup by id covers packages too, although the table passed in holds just the built-in
    // example.
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.body["id"], "biz-webhook-erp");
    EXPECT_FALSE(one.body.contains("package"));
    EXPECT_EQ(one.body["flow"]["nodes"][0]["match"], "webhook:{{HOOK}}");
}

// Every package example may grow by a whole render's budget when its
// defaults are filled in: the listing shares one budget among them all.
TEST(ExamplesApi, AListingGrowsNoMoreThanOneRenderMay) {
    std::vector<json> docs;
    std::string config;
    // 1290 placeholders of 5 characters are 6450 characters of text. With the default of 6500
    // characters each, the filled config has 1290 * 6500 = 8,385,000, and four such examples would
    // come to about 33.5 million.
    for (int i = 0; i < 1290; ++i) config += "{{A}}";
    for (int i = 0; i < 4; ++i) {
        json d = example_doc(fmt::format("biz-grow-{}", i), "business");
        d["inputs"] =
            json::array({{{"key", "A"}, {"label", "A"}, {"kind", "text"}, {"default", std::string(6500, 'x')}}});
        d["needs"] = {{"sources", json::array()}, {"config", config}, {"env", json::array()}, {"mocks", json::array()}};
        docs.push_back(std::move(d));
    }
    InstalledExamples installed({{"com.acme.grow", docs}});
    ExampleEngine none(ExampleEnv::no_engine);
    const ApiReply reply = ExamplesApi::list(none.state, kExampleTable);
    ASSERT_EQ(reply.status, 200);
    // One built-in and four package examples: running out of budget limits the filling in but
    // drops no entry.
    ASSERT_EQ(reply.body["examples"].size(), 5u);
    // The extra 1 << 20 bytes leave room for the parts that are not growth, such as the unfilled
    // texts and the JSON around them.
    EXPECT_LT(core::to_json_text(reply.body).size(), examples::kMaxRenderedGrowth + (1u << 20));
    // One example alone is still filled whole.
    const ApiReply one = ExamplesApi::get("biz-grow-3", kExampleTable);
    ASSERT_EQ(one.status, 200);
    // The last of the four is asked for, the one that had the least budget left in the listing.
    // Fetched alone it has a budget to itself and reaches its full length.
    EXPECT_EQ(one.body["needs"]["config"].get_ref<const std::string&>().size(), 1290u * 6500u);
}

// The id differs from the built-in one in letter case alone, so this also fixes that ids are
// case-sensitive.
TEST(ExamplesApi, UnknownIdsAnswer404) {
    InstalledExamples installed({});
    ExampleEngine none(ExampleEnv::no_engine);
    const json expected = json::parse(R"({"ok": false, "error": "no example 'Plant-Modbus-Deadband'"})");
    const ApiReply got = ExamplesApi::get("Plant-Modbus-Deadband", kExampleTable);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, expected);
    // An empty RenderBody is enough: the id is looked up before the options and values matter.
    const ApiReply rendered = ExamplesApi::render(none.state, "Plant-Modbus-Deadband", RenderBody{}, kExampleTable);
    EXPECT_EQ(rendered.status, 404);
    EXPECT_EQ(rendered.body, expected);
}

// Crosses the environment stages with the requested mock setting and with examples that do and do
// not have a mock part.
TEST(ExamplesApi, ProtectedEnvironmentMatrix) {
    InstalledExamples installed({{"com.acme.pack", {mocked_example_doc()}}});
    const std::string refusal =
        "mock services are disabled in a protected environment: render with mock=false and fill in the real systems";
    // answer_mock must be set in the rows that expect 200, because the loop dereferences it. In a
    // 422 row it stays empty.
    struct Case {
        const char* name;
        ExampleEnv env;
        std::string id;
        std::optional<bool> mock;
        int status;
        std::optional<bool> answer_mock;  // the answer's `mock` when 200
        bool available;
    };
    // With `mock` left out, a protected environment renders without mocks and succeeds; asking for
    // them gives 422. The example without a mock part accepts mock=true even there and answers
    // false. `available` depends on the environment alone, not on the example.
    const Case cases[] = {
        {"no engine", ExampleEnv::no_engine, "biz-webhook-erp", std::nullopt, 200, true, true},
        {"no release management", ExampleEnv::no_release, "biz-webhook-erp", std::nullopt, 200, true, true},
        {"no environment", ExampleEnv::no_environment, "biz-webhook-erp", std::nullopt, 200, true, true},
        {"unprotected", ExampleEnv::unprotected, "biz-webhook-erp", std::nullopt, 200, true, true},
        {"unprotected, mock off", ExampleEnv::unprotected, "biz-webhook-erp", false, 200, false, true},
        {"protected default is off", ExampleEnv::protected_, "biz-webhook-erp", std::nullopt, 200, false, false},
        {"protected, mock asked", ExampleEnv::protected_, "biz-webhook-erp", true, 422, std::nullopt, false},
        {"protected, no mock part", ExampleEnv::protected_, "plant-modbus-deadband", true, 200, false, false},
        {"unprotected, no mock part", ExampleEnv::unprotected, "plant-modbus-deadband", std::nullopt, 200, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExampleEngine engine(c.env);
        EXPECT_EQ(is_protected_environment(engine.state), c.env == ExampleEnv::protected_);
        EXPECT_EQ(ExamplesApi::list(engine.state, kExampleTable).body["mock_available"], c.available);
        RenderBody body;
        body.mock = c.mock;
        const ApiReply reply = ExamplesApi::render(engine.state, c.id, body, kExampleTable);
        ASSERT_EQ(reply.status, c.status) << reply.body.dump();
        if (c.status == 422) {
            EXPECT_EQ(reply.body, (json{{"ok", false}, {"error", refusal}}));
            // A refusal has no `rendered` member, so the checks below would have nothing to read.
            continue;
        }
        EXPECT_EQ(reply.body["ok"], true);
        EXPECT_EQ(reply.body["mock"], *c.answer_mock);
        // The last node is `erp` in the mocked example, where a missing `mock` member counts as
        // false. In the plain example it is the source node, hence the condition on the id.
        const json& erp_node = reply.body["rendered"]["flow"]["nodes"].back();
        if (c.id == "biz-webhook-erp") EXPECT_EQ(erp_node.value("mock", false), *c.answer_mock);
    }
}

// Follows values from the request into the rendered flow, then the refusal of those that cannot
// become text.
TEST(ExamplesApi, ValuesBecomeTextsAndTheFirstBadKeyIsNamed) {
    InstalledExamples installed({{"com.acme.pack", {mocked_example_doc()}}});
    ExampleEngine engine(ExampleEnv::unprotected);
    RenderBody body;
    // A string, a number and a boolean, one for each accepted kind. The defaults are replaced:
    // `modbus:press-1` would be the match without a value for DEVICE.
    body.values = {{"DEVICE", "plc-1"}, {"LIMIT", 502}, {"ON", true}};
    const ApiReply ok = ExamplesApi::render(engine.state, "plant-modbus-deadband", body, kExampleTable);
    ASSERT_EQ(ok.status, 200) << ok.body.dump();
    const json& node = ok.body["rendered"]["flow"]["nodes"][0];
    EXPECT_EQ(node["match"], "modbus:plc-1");
    EXPECT_EQ(node["limit"], "502");
    EXPECT_EQ(node["on"], "true");
    body.values["LIMIT"] = 2.5;
    EXPECT_EQ(ExamplesApi::render(engine.state, "plant-modbus-deadband", body, kExampleTable)
                  .body["rendered"]["flow"]["nodes"][0]["limit"],
              "2.5");

    // Both values are bad, and B is written first. The map orders its keys, so A is the one
    // reported.
    body.values = {{"B", nullptr}, {"A", json::array()}};
    const ApiReply bad = ExamplesApi::render(engine.state, "plant-modbus-deadband", body, kExampleTable);
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body, (json{{"ok", false}, {"error", "value of A must be a string or a number"}}));
    body.values = {{"A", json::object()}};
    EXPECT_EQ(ExamplesApi::render(engine.state, "plant-modbus-deadband", body, kExampleTable).body["error"],
              "value of A must be a string or a number");

    // The mock check comes before the values in a protected environment.
    ExampleEngine guarded(ExampleEnv::protected_);
    // `body` still holds the bad value for A, so this request has two reasons to be refused. The
    // message tells which check ran first.
    body.mock = true;
    EXPECT_EQ(ExamplesApi::render(guarded.state, "biz-webhook-erp", body, kExampleTable).body["error"],
              "mock services are disabled in a protected environment: render with mock=false and fill in the real "
              "systems");
}

// Without an engine the environment counts as unprotected, so mocks are on by default in the
// renders here.
TEST(ExamplesApi, PrefixAndRendererFailures) {
    InstalledExamples installed({{"com.acme.pack", {mocked_example_doc()}}});
    ExampleEngine engine(ExampleEnv::no_engine);
    const ApiReply defaulted = ExamplesApi::render(engine.state, "biz-webhook-erp", RenderBody{}, kExampleTable);
    ASSERT_EQ(defaulted.status, 200);
    const json& rendered = defaulted.body["rendered"];
    // Without a prefix the example's id is used: `biz-webhook-erp` and the node id `src` give
    // `biz-webhook-erp-src`. The try part must name the same new id, or it would point at a node
    // that does not exist.
    EXPECT_EQ(rendered["flow"]["nodes"][0]["id"], "biz-webhook-erp-src");
    EXPECT_EQ(rendered["try"], json::parse(R"({"node": "biz-webhook-erp-src", "record": {"hook": "payments"}})"));
    EXPECT_EQ(rendered["mocks"], json::parse(R"({"ex-erp": {"endpoints": []}})"));
    // The list names the source with HOOK already filled in: `webhook:{{HOOK}}` became
    // `webhook:payments`.
    EXPECT_EQ(rendered["sources"], json::parse(R"(["webhook:payments"])"));
    EXPECT_EQ(rendered["secrets"], json::array());
    EXPECT_TRUE(rendered["app"].is_null());
    EXPECT_EQ(rendered["lookups"], json::object());
    EXPECT_EQ(rendered["needs"], json::parse(R"({"sources": [], "config": "", "env": [], "mocks": []})"));

    RenderBody body;
    // An empty prefix is a given value, not an absent one, so it does not fall back to the id and
    // breaks the prefix rule.
    body.prefix = "";
    EXPECT_EQ(ExamplesApi::render(engine.state, "biz-webhook-erp", body, kExampleTable).body,
              (json{{"ok", false}, {"error", "prefix must be letters, digits, - or _"}}));
    body.prefix = "copy2";
    // The line break makes the value invalid. The message names the input by its label, `Webhook
    // name`, and not by the key HOOK.
    body.values = {{"HOOK", "bad\nname"}};
    const ApiReply refused = ExamplesApi::render(engine.state, "biz-webhook-erp", body, kExampleTable);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["error"], "Webhook name must be one line");
}

// Reads the body as a request would, without rendering anything.
TEST(RenderBody, NullRulesOfTheRequest) {
    const auto nulls = core::read_json_text<RenderBody>(R"({"mock": null, "prefix": null, "other": 1})");
    // The unknown member `other` is ignored, and the two nulls count as absent.
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->mock || nulls->prefix);
    EXPECT_FALSE(core::read_json_text<RenderBody>(R"({"values": null})").has_value());
    EXPECT_FALSE(core::read_json_text<RenderBody>(R"({"mock": "yes"})").has_value());
    // A member given twice is refused; neither the first nor the last one wins.
    EXPECT_FALSE(core::read_json_text<RenderBody>(R"({"mock": true, "mock": false})").has_value());
}

}  // namespace
}  // namespace kelm::api::routes
