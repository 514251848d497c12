// The flow and draft tools over a real engine with its version history:
// staging, checking, deploying and rolling back; drafts per caller; stale
// drafts; the refusals and hints of the deploys.
#include "api/mcp/tool_flow.hpp"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "api/mcp/drafts/draft_store.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/executor/release_manager.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;
using pipeline::deploy::testing::DeployBench;
using pipeline::deploy::testing::one_route;

// Hands the tools whatever engine and services the test put in its public members, so a test can
// swap the services after the state was built, as the pool test does. With no engine set, the
// release manager is null too.
class Slots : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<const pipeline::deploy::FlowServices> services;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override { return services; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>& engine) const override {
        return engine ? engine->flow_state().release_manager() : nullptr;
    }
};

// Gives each test a real engine with one route deployed, a draft store of its own, and callers to
// act as. Calls go through the dispatcher by tool name, so the route table and the argument
// reading are covered along with the handlers.
class FlowTools : public ::testing::Test {
protected:
    void SetUp() override {
        // Loading comes first: the engine and services copied into the slots below are the
        // bench's.
        bench_.load();
        slots_->exec = bench_.engine;
        slots_->services = std::make_shared<const pipeline::deploy::FlowServices>(bench_.services);
        auto state = std::make_shared<ApiStateData>();
        state->engine = slots_;
        // No executor is given, so these tests need no blocking pool; the test that cares about
        // threads replaces this whole value.
        shared_ = std::make_shared<const ToolShared>(ToolShared{state, std::nullopt, std::make_shared<drafts::SessionDraftStore>()});
        // Version numbers in the tests are written relative to this first deploy, not as fixed
        // numbers.
        live_ = deploy_live(one_route("m", "g"));
    }

    // Deploys past the tools, straight on the bench, which is how a test plays another person
    // changing the live flow. A failed deploy is reported and returns 0.
    std::uint64_t deploy_live(std::string_view doc) {
        auto done = bench_.deploy(doc);
        EXPECT_TRUE(done) << (done ? "" : done.error().message);
        return done ? done->version : 0;
    }

    // Two contexts built with the same name and session have equal keys and so share a draft; a
    // change in either gives a separate one.
    ToolContext caller(std::string name, std::string session = std::string(kStatelessSession)) {
        ToolContext context;
        context.principal.name = name;
        context.principal.account = name;
        // The owner is derived from the principal, so the name and account must be set before this
        // line.
        context.session_key = McpSessionKey{McpOwner::of(context.principal), std::move(session)};
        context.shared = shared_;
        // The deploy and rollback handlers pass this note on to the routes.
        context.audit_note = std::make_shared<AuditCtx>();
        return context;
    }

    // Runs the call to its end before returning, so steps in a test follow one another strictly.
    // `args` is held by value and outlives the coroutine that reads its entries.
    ToolOutcome call(ToolContext& context, std::string_view tool, json args = json::object()) {
        return bench_.runtime.run(dispatch_tool_call(tool, entries_of(args), context));
    }

    DeployBench bench_;
    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
    std::shared_ptr<const ToolShared> shared_;
    // The version deployed by SetUp; it does not follow later deploys.
    std::uint64_t live_ = 0;
};

// The live flow's check reads the lookup store, which an import holds for
// as long as it writes: the tools that run it do so on the blocking pool,
// never on the threads that serve every other call.
TEST_F(FlowTools, TheLiveFlowIsCheckedOnTheBlockingPool) {
    // Notes the thread of each lookup made by the check. The members are mutable because the
    // interface is const, and the mutex is there because the calls may come from another thread
    // than the test's.
    struct ThreadRecordingLookups : pipeline::check::LookupTables {
        mutable std::mutex mutex;
        mutable std::set<std::thread::id> threads;
        Result<std::optional<std::vector<std::string>>> table_columns(std::string_view) const override {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"key", "name"});
        }
    };
    auto lookups = std::make_shared<ThreadRecordingLookups>();
    auto services = bench_.services;
    services.lookups = lookups;
    slots_->services = std::make_shared<const pipeline::deploy::FlowServices>(services);
    // One thread only, so the set of pool threads is a single id that can be learned by asking
    // once.
    boost::asio::thread_pool pool(1);
    auto pool_thread =
        boost::asio::post(pool, boost::asio::use_future([] { return std::this_thread::get_id(); }));
    const std::set<std::thread::id> on_the_pool{pool_thread.get()};
    // Keeps the state and adds the pool's executor, which is what sends blocking work there.
    // Contexts copy the pointer when they are made, so the callers are created after this.
    shared_ = std::make_shared<const ToolShared>(
        ToolShared{shared_->state, pool.get_executor(), std::make_shared<drafts::SessionDraftStore>()});
    // The flow needs a lookup node: without one the check has no reason to ask for a table's
    // columns, and no thread would be recorded.
    deploy_live(R"({"nodes":[{"id":"src","type":"source","match":"m:*"},)"
                R"({"id":"lk","type":"lookup","table":"plants","key":"{{machine.id}}","into":"metadata.plant"}],)"
                R"("edges":[{"id":"e","from":"src","to":"lk"}]})");
    for (const auto& [tool, args] :
         {std::pair{"get_flow", json::object()}, std::pair{"get_flow", json{{"summary", true}}},
          std::pair{"get_status", json::object()}}) {
        SCOPED_TRACE(tool);
        // Cleared for each tool, so lookups made by the deploy or by an earlier call cannot count
        // for this one.
        lookups->threads.clear();
        ToolContext ann = caller("ann");
        const ToolOutcome out = call(ann, tool, args);
        ASSERT_FALSE(out.is_error) << out.value.dump();
        // Equality proves two things: the check did run, as an empty set would differ, and it ran
        // on no other thread.
        EXPECT_EQ(lookups->threads, on_the_pool);
    }
}

// Walks one session through the whole cycle. With the first deploy as version N, the draft goes
// live as N+1 and the rollback to N becomes N+2; the assertions on versions follow that count.
TEST_F(FlowTools, AnAgentStagesChecksDeploysAndRollsBack) {
    ToolContext ann = caller("ann");
    ToolOutcome out = call(ann, "get_flow", {{"summary", true}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("source"), "live");
    EXPECT_EQ(out.value.at("version"), live_);
    EXPECT_FALSE(out.value.contains("sample_record"));
    EXPECT_FALSE(out.value.contains("js"));
    // A summary writes each edge as a short text, here the two edges of a route of three nodes.
    EXPECT_EQ(out.value.at("flow").at("edges"), json({"src_m > g", "g > out_g"}));

    // The node is sent without x and y on purpose; the placing done by the deploy is checked
    // further down.
    out = call(ann, "upsert_nodes", {{"nodes", {{{"id", "t1"}, {"type", "filter"}, {"when", "y"}}}}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("created"), json({"t1"}));
    EXPECT_EQ(out.value.at("updated"), json::array());
    EXPECT_EQ(out.value.at("ops"), 1);
    EXPECT_EQ(out.value.at("base_version"), live_);
    // The diff is against the live flow, so it names only the staged node.
    EXPECT_EQ(out.value.at("diff").at("nodes_added"), json({"t1"}));
    EXPECT_EQ(out.value.at("next"), "validate_flow, test_flow, then deploy_draft (discard_draft abandons)");

    out = call(ann, "connect", {{"chain", {"g", "t1"}}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    // The new edge's id is built from its two ends, `g` and `t1`.
    EXPECT_EQ(out.value.at("edges_added"), json({"e-g-t1"}));
    // Both edits landed in the same draft, so the count of operations goes from 1 to 2.
    EXPECT_EQ(out.value.at("ops"), 2);

    out = call(ann, "validate_flow");
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("flow_source"), "draft");
    // Ties `ok` to the list of errors without fixing what the check finds in this document.
    EXPECT_EQ(out.value.at("ok"), out.value.at("errors").empty()) << out.value.dump();

    out = call(ann, "deploy_draft", {{"message", "add t1"}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("deployed_from"), "draft");
    const std::uint64_t staged = out.value.at("version").get<std::uint64_t>();
    EXPECT_EQ(staged, live_ + 1);
    // The successful deploy removed the draft, so the session starts afresh from the new live
    // flow.
    EXPECT_EQ(call(ann, "get_draft").value, json({{"exists", false}}));

    out = call(ann, "get_flow");
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("version"), staged);
    // Stays false if `t1` is missing from the live flow, so the test covers its presence as well
    // as its position.
    bool placed = false;
    for (const json& node : out.value.at("flow").at("nodes"))
        if (node.at("id") == "t1") placed = node.at("x").is_number_float() && node.at("y").is_number_float();
    EXPECT_TRUE(placed) << out.value.at("flow").dump();

    out = call(ann, "rollback", {{"number", live_}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    // `rolled_back_from` names the version whose content was restored, not the one that was
    // replaced.
    EXPECT_EQ(out.value.at("rolled_back_from"), live_);
    EXPECT_EQ(bench_.live_version(), staged + 1);
    out = call(ann, "get_flow", {{"summary", true}});
    // Back to three nodes: `t1` is gone from the live flow.
    EXPECT_EQ(out.value.at("flow").at("nodes").size(), 3u);

    // The same rollback, now guarded by the first version number while the live flow is two
    // versions further, so it is refused.
    out = call(ann, "rollback", {{"number", live_}, {"if_version", live_}});
    ASSERT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("http_status"), 409);
    EXPECT_TRUE(out.value.contains("hint"));
}

// The key is made of the owner and the session. Another person sees nothing of the draft, nor does
// the same person in a named session, while a second context with the same name and session finds
// it.
TEST_F(FlowTools, DraftsBelongToTheirCaller) {
    ToolContext ann = caller("ann");
    ToolContext ann_again = caller("ann");
    ToolContext bob = caller("bob");
    ToolContext ann_session = caller("ann", "s-1");
    ASSERT_FALSE(call(ann, "upsert_nodes", {{"nodes", {{{"id", "n"}, {"type", "map"}}}}}).is_error);
    EXPECT_EQ(call(bob, "get_draft").value, json({{"exists", false}}));
    EXPECT_EQ(call(ann_session, "get_draft").value, json({{"exists", false}}));
    EXPECT_EQ(call(ann_again, "get_draft").value.at("ops"), 1);
    // Without a draft of his own, bob's check falls through to the live flow and not to the draft
    // of another caller.
    EXPECT_EQ(call(bob, "validate_flow").value.at("flow_source"), "live");
    EXPECT_EQ(call(bob, "discard_draft").value, json({{"ok", true}, {"discarded", false}}));
    // Asking for the draft by name is an error when there is none, whereas get_draft reports the
    // same state as a plain answer.
    const ToolOutcome none = call(bob, "get_flow", {{"source", "draft"}});
    EXPECT_EQ(none.value.at("error"), "no draft in this session (stage edits with upsert_nodes / connect first)");
    EXPECT_EQ(call(bob, "deploy_draft").value.at("error"),
              "no draft in this session: stage edits first (upsert_nodes, connect, ...)");
    // Last, because it removes the draft the earlier lines rely on; it also shows that bob's
    // discard left it in place.
    EXPECT_EQ(call(ann_again, "discard_draft").value, json({{"ok", true}, {"discarded", true}}));
}

// The edit runs on a draft that the store has already started, so a refusal by the edit leaves an
// unchanged draft with no operations. A refusal of the arguments comes earlier and leaves none.
TEST_F(FlowTools, AFailedFirstEditStillStartsTheDraft) {
    ToolContext ann = caller("ann");
    const ToolOutcome out = call(ann, "connect", {{"chain", {"ghost", "g"}}});
    ASSERT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("error"), "node 'ghost' does not exist in the draft (create it with upsert_nodes first)");
    const json draft = call(ann, "get_draft").value;
    EXPECT_EQ(draft.at("exists"), true);
    EXPECT_EQ(draft.at("ops"), 0);
    // The argument-only check comes before the draft.
    ToolContext bob = caller("bob");
    // One id makes no edge, so the chain is refused from the arguments alone.
    EXPECT_EQ(call(bob, "connect", {{"chain", {"g"}}}).value.at("error"),
              "give `chain` (at least two node ids) or `edges`");
    EXPECT_EQ(call(bob, "get_draft").value, json({{"exists", false}}));
}

TEST_F(FlowTools, AStaleDraftIsKeptWhenItsDeployIsRefused) {
    ToolContext ann = caller("ann");
    ASSERT_FALSE(call(ann, "upsert_nodes", {{"nodes", {{{"id", "n"}, {"type", "map"}}}}}).is_error);
    // The live flow moves on after the draft was started, which alone makes the draft stale.
    const std::uint64_t moved = deploy_live(one_route("m", "h"));
    const json draft = call(ann, "get_draft").value;
    EXPECT_EQ(draft.at("stale"), true);
    EXPECT_EQ(draft.at("live_version"), moved);
    const json shown = call(ann, "get_flow", {{"source", "draft"}}).value;
    // get_flow on the draft gives the version it was based on, with the live one beside it.
    EXPECT_EQ(shown.at("version"), live_);
    EXPECT_EQ(shown.at("live_version"), moved);

    const ToolOutcome out = call(ann, "deploy_draft");
    ASSERT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("http_status"), 409);
    EXPECT_EQ(out.value.at("hint"),
              "the live flow changed after you read it: get_flow again, re-apply your edits on the new version, "
              "then deploy");
    EXPECT_EQ(out.value.at("draft_kept"), true);
    // The refused deploy changed nothing: the other person's version is still live.
    EXPECT_EQ(bench_.live_version(), moved);
    // Proves that `draft_kept` holds true in the store as well as in the answer.
    EXPECT_EQ(call(ann, "discard_draft").value.at("discarded"), true);
}

// Twelve is two more than the sample limit, enough to tell the full count from the shortened list.
TEST_F(FlowTools, TwelveErrorsShowTenSamples) {
    ToolContext ann = caller("ann");
    json nodes = json::array();
    // Sinks without edges, each giving the check at least one error. The edit still succeeds,
    // since staging reports errors without refusing them.
    for (int i = 0; i < 12; ++i) nodes.push_back({{"id", "s" + std::to_string(i)}, {"type", "sink"}});
    const ToolOutcome out = call(ann, "upsert_nodes", {{"nodes", nodes}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    const json& validation = out.value.at("validation");
    // At least twelve, as the check may find more than one fault in a node; the size of the sample
    // is exact either way.
    ASSERT_GE(validation.at("errors").get<int>(), 12) << validation.dump();
    EXPECT_EQ(validation.at("first_errors").size(), 10u);
}

TEST_F(FlowTools, DeployFlowGuardsTheVersionAndPlacesNodes) {
    ToolContext ann = caller("ann");
    const std::string doc = one_route("m", "k");
    // A version that was never live is refused just like an outdated one: the guard asks for
    // equality, not for order.
    ToolOutcome out = call(ann, "deploy_flow", {{"flow", doc}, {"if_version", live_ + 5}});
    ASSERT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("http_status"), 409);
    // The refusal carries the real live version, which the next line of the test uses to succeed.
    EXPECT_EQ(out.value.at("version"), live_);
    EXPECT_TRUE(out.value.contains("hint"));
    EXPECT_EQ(bench_.live_version(), live_);

    out = call(ann, "deploy_flow", {{"flow", doc}, {"if_version", live_}});  // the document as text
    ASSERT_FALSE(out.is_error) << out.value.dump();
    const json flow = call(ann, "get_flow").value.at("flow");
    for (const json& node : flow.at("nodes")) EXPECT_TRUE(node.at("x").is_number() && node.at("y").is_number());

    // The version guard cannot be left out: missing, null and negative values are all refused
    // while the arguments are read, before any deploy is tried.
    for (const json& bad :
         {json{{"flow", doc}}, json{{"flow", doc}, {"if_version", nullptr}}, json{{"flow", doc}, {"if_version", -1}}}) {
        SCOPED_TRACE(bad.dump());
        out = call(ann, "deploy_flow", bad);
        ASSERT_TRUE(out.is_error);
        EXPECT_NE(out.value.at("error").get<std::string>().find("invalid arguments for `deploy_flow`"),
                  std::string::npos);
    }
}

TEST_F(FlowTools, FlowArgumentsAndSourcesAreReadOrRefusedExactly) {
    ToolContext ann = caller("ann");
    // The source is compared exactly, so a capital letter is enough for a refusal, and the answer
    // quotes what was sent.
    EXPECT_EQ(call(ann, "get_flow", {{"source", "Live"}}).value.at("error"),
              "`source` must be `live` or `draft`, not 'Live'");
    EXPECT_EQ(call(ann, "validate_flow", {{"flow", one_route("m", "z")}}).value.at("flow_source"), "argument");
    const std::string not_json = call(ann, "validate_flow", {{"flow", "{"}}).value.at("error");
    // rfind with position 0 can match only at the start, so this tests for a prefix; the parser's
    // own words after it are left open.
    EXPECT_EQ(not_json.rfind("`flow` is a string but not valid JSON: ", 0), 0u) << not_json;
    // A document nested past the reader's limit is refused, never read: a
    // deep enough one once ended the process when its settings were copied.
    const std::size_t depth = 200'000;
    // The nesting sits inside a node's setting and the brackets are balanced, so the text is
    // refused for its depth and not for being cut short: 200,000 opening and as many closing ones.
    const std::string deep =
        R"({"nodes":[{"id":"a","type":"t","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
    // Each tool that takes a flow argument is tried, with the other arguments it requires filled
    // in, so the refusal can come only from reading the flow.
    const struct {
        const char* tool;
        json arguments;
    } deep_calls[] = {
        {"validate_flow", {{"flow", deep}}},
        {"test_flow", {{"flow", deep}, {"source_node", "a"}}},
        {"deploy_flow", {{"flow", deep}, {"if_version", live_}}},
    };
    for (const auto& [tool, arguments] : deep_calls) {
        SCOPED_TRACE(tool);
        const ToolOutcome refused = call(ann, tool, arguments);
        ASSERT_TRUE(refused.is_error) << tool;
        const std::string text = refused.value.at("error");
        // The message is cut to 200 characters in a failure report, in case it repeats part of the
        // huge input.
        EXPECT_EQ(text.rfind("`flow` is a string but not valid JSON: ", 0), 0u) << text.substr(0, 200);
    }
    // The document reader takes `nodes` and `edges` as optional, so "{}" is
    // an empty document here; a member of the wrong kind is not one.
    const std::string not_doc = call(ann, "validate_flow", {{"flow", R"({"nodes":5})"}}).value.at("error");
    EXPECT_EQ(not_doc.rfind("`flow` is not a flow document: ", 0), 0u) << not_doc;
    EXPECT_NE(not_doc.find(". Expected {\"nodes\":[{\"id\",\"type\",\u2026}],\"edges\":[{\"from\",\"to\"}],"
                           "\"flows\":[\u2026]}; get_flow shows a real one."),
              std::string::npos)
        << not_doc;
    // No draft and no argument, so the live flow is the source. The label is there even though no
    // node is called `nobody`.
    const ToolOutcome tested = call(ann, "test_flow", {{"source_node", "nobody"}});
    EXPECT_EQ(tested.value.at("flow_source"), "live") << tested.value.dump();
}

// The tool answers whether the script compiles, so a broken script gives `valid` false in a
// successful outcome; an error would suggest that the check itself had failed.
TEST_F(FlowTools, AScriptThatDoesNotCompileIsASuccessfulCheck) {
    ToolContext ann = caller("ann");
    ToolOutcome out = call(ann, "validate_script", {{"script", "function transform(record) { return record; }"}});
    ASSERT_FALSE(out.is_error);
    EXPECT_EQ(out.value, json({{"valid", true}}));
    out = call(ann, "validate_script", {{"script", "function transform(record) {"}});
    ASSERT_FALSE(out.is_error);
    EXPECT_EQ(out.value.at("valid"), false);
    // The backend name comes with spaces and capitals, and the call still ends in a verdict on the
    // script rather than an argument error.
    out = call(ann, "validate_script", {{"script", "((("}, {"backend", " DSL "}});
    ASSERT_FALSE(out.is_error);
    EXPECT_EQ(out.value.at("valid"), false);
}

// The state is present but holds no engine. The flow `{}` is readable and the node list is a
// proper array, so nothing but the missing engine can cause the refusal.
TEST(FlowToolsWithoutEngine, EngineToolsRefuseEvenWithAFlow) {
    ToolContext context;
    context.shared = std::make_shared<const ToolShared>(
        ToolShared{std::make_shared<ApiStateData>(), std::nullopt, std::make_shared<drafts::SessionDraftStore>()});
    boost::asio::io_context io;
    for (const auto& [tool, args] :
         std::vector<std::pair<std::string, json>>{{"validate_flow", {{"flow", "{}"}}},
                                                   {"test_flow", {{"flow", "{}"}, {"source_node", "a"}}},
                                                   {"get_flow", {{"source", "draft"}}},
                                                   {"get_draft", json::object()},
                                                   {"upsert_nodes", {{"nodes", json::array()}}}}) {
        SCOPED_TRACE(tool);
        std::optional<ToolOutcome> out;
        boost::asio::co_spawn(io, dispatch_tool_call(tool, entries_of(args), context),
                              [&](std::exception_ptr, ToolOutcome o) { out = std::move(o); });
        // One io_context serves all the calls, and run() leaves it stopped once its work is done;
        // without the restart the next call's coroutine would never run.
        io.restart();
        io.run();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->value.at("error"), "the flow engine is not running on this connector");
    }
}

}  // namespace
}  // namespace kelm::api::mcp
