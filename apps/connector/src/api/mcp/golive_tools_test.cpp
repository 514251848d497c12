// The go-live tools over a running engine in a protected environment with
// its variables store and `approvals.db`: filing, the two-person rule, the
// approver refusals and the posting view, each as the go-live routes answer.
#include "api/mcp/operations_tools.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/routes_test_support.hpp"
#include "flow/approvals/approval_store.hpp"
#include "flow/vars/vars_store.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;
using iam::Identity;
using iam::Role;

// One node posts by POST_MODE, one to a sandbox by a literal mode.
constexpr std::string_view kFlow =
    R"({"flows":[{"id":"t","name":"Tab"}],"nodes":[)"
    R"({"id":"in","type":"source","flow":"t","match":"inject:orders"},)"
    R"({"id":"post","type":"http","flow":"t","url":"https://erp.example.com/orders","method":"POST",)"
    R"("mode":"${var:POST_MODE}"},)"
    R"({"id":"lit","type":"http","flow":"t","url":"https://erp-test.example.com/orders","method":"POST",)"
    R"("mode":"sandbox_only"}],)"
    R"("edges":[{"id":"a","from":"in","to":"post"},{"id":"b","from":"in","to":"lit"}]})";

// The creator matters for tokens: one created by "Ann" counts as Ann herself in the second-person
// check.
Identity who(Identity::Kind kind, std::string name, Role role, std::optional<std::string> creator = std::nullopt) {
    Identity id;
    id.kind = kind;
    id.name = std::move(name);
    id.role = role;
    id.created_by = std::move(creator);
    return id;
}

const Identity kAnn = who(Identity::Kind::User, "ann", Role::Editor);
const Identity kBob = who(Identity::Kind::User, "bob", Role::Admin);

// Each test gets its own directory, variables store, engine and two-thread pool. Tools are called
// directly with a chosen caller, and the audit note of the latest call is kept in `last_audit_`.
// Every helper that calls a tool overwrites that note, so a test must check it before it calls
// `post_node()` again.
class GoLiveTools : public api::testing::EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        pipeline::approvals::ApprovalStore::open(dir_.path(), nullptr);
        // The fixture and the release manager below share this store, so a test sees in `vars_`
        // what an approval writes.
        vars_ = std::make_shared<release::vars::VarsStore>(dir_.path(), release::vars::VarMap{});
        ASSERT_TRUE(vars_->set("POST_MODE", "sandbox_only"));
        // Loaded at start from flow.json: a protected environment takes no
        // direct deploy.
        bench_ = std::make_unique<pipeline::deploy::testing::DeployBench>(std::nullopt);
        pipeline::ReleaseSettings settings;
        settings.environment = release::EnvironmentConfig{.name = "prod", .color = std::nullopt, .protected_ = true};
        ASSERT_TRUE(bench_->engine->flow_state().set_release_manager(std::make_shared<pipeline::ReleaseManager>(
            pipeline::ReleaseParts{std::move(settings), nullptr, vars_, {}})));
        // The temporary stream is flushed and closed at the end of this statement, before `load()`
        // runs.
        std::ofstream(bench_->flow_json()) << kFlow;
        bench_->load();
        // The three nodes are `in`, `post` and `lit`. An ASSERT, because the tests mean nothing
        // without the flow.
        ASSERT_EQ(bench_->engine->flow_state().live()->flow->nodes.size(), 3u) << "the flow is loaded";
        auto slots = std::make_shared<api::testing::BenchSlots>();
        slots->engine = bench_->engine;
        serve(std::move(slots));
    }
    void TearDown() override {
        // Waits for the pool's jobs to end before the base class takes down what they use.
        blocking_.join();
        EngineOverHttp::TearDown();
    }

    // Runs one call with a fresh context, as a separate request would have, so neither the caller
    // nor the audit note carries over to the next call.
    ToolOutcome tool(std::string_view name, const json& arguments, const Identity& caller) {
        ToolContext context;
        context.principal = caller;
        context.shared = std::make_shared<const ToolShared>(ToolShared{state_, blocking_.get_executor()});
        context.audit_note = std::make_shared<AuditCtx>();
        ToolOutcome out = api::testing::run_tool_call(name, arguments, context);
        last_audit_ = context.audit_note->take().first;
        return out;
    }
    // Files as Ann, an editor, and returns the request's id. The check is an EXPECT because ASSERT
    // macros need a function returning void; if the reply holds no request, the `.at` below throws
    // and ends the test.
    std::int64_t file() {
        const auto filed =
            tool("request_go_live", {{"var", "POST_MODE"}, {"value", "live"}, {"reason", "UAT passed"}}, kAnn);
        EXPECT_FALSE(filed.is_error) << filed.value;
        return filed.value.at("request").at("id").get<std::int64_t>();
    }
    // Reads the posting view as a viewer, so each use also checks that this role may see it. If
    // the node is missing the result is null, on which the caller's `.at` throws.
    json post_node() {
        const auto view = tool("posting_status", json::object(), who(Identity::Kind::User, "vic", Role::Viewer));
        EXPECT_FALSE(view.is_error) << view.value;
        for (const auto& node : view.value.at("nodes"))
            if (node.at("node") == "post") return node;
        ADD_FAILURE() << "no node post in " << view.value;
        return {};
    }

    secrets::testing::TempDir dir_;
    std::shared_ptr<release::vars::VarsStore> vars_;
    boost::asio::thread_pool blocking_{2};
    json last_audit_;
};

// Walks one request through its life: gated and not live, pending, refused in eight ways,
// approved, then closed to a second approval.
TEST_F(GoLiveTools, FiledByOnePersonApprovedByAnother) {
    EXPECT_EQ(post_node().at("gated"), true);
    EXPECT_EQ(post_node().at("live"), false);

    const auto id = file();
    EXPECT_EQ(last_audit_, (json{{"var", "POST_MODE"}, {"value", "live"}, {"request", id}}));
    EXPECT_EQ(post_node().at("pending").at("id"), id);

    struct Refusal {
        std::string what;
        std::string tool;
        json args;
        Identity caller;
        int status;
        std::string code;
    };
    // The rows share one pending request and none may settle it, or the approval further down
    // would answer with a conflict. Names are compared without regard to case: "ANN" and the
    // creator "Ann" both count as the filer "ann". Those two callers hold the Admin role, so it is
    // their identity that refuses them. Bob appears where the caller is entitled and the call
    // itself is refused.
    const std::vector<Refusal> refusals = {
        {"the filer, though an admin", "approve_go_live", {{"id", id}}, who(Identity::Kind::User, "ANN", Role::Admin),
         403, "second_approver_required"},
        {"a token the filer created", "approve_go_live", {{"id", id}},
         who(Identity::Kind::Token, "ann-bot", Role::Admin, "Ann"), 403, "second_approver_required"},
        {"the shared configured token", "approve_go_live", {{"id", id}}, who(Identity::Kind::Legacy, "api", Role::Admin),
         403, "not_an_approver"},
        {"an operator, below the approver role", "approve_go_live", {{"id", id}},
         who(Identity::Kind::User, "carl", Role::Operator), 403, "not_an_approver"},
        {"a viewer rejecting", "reject_go_live", {{"id", id}, {"comment", "no"}},
         who(Identity::Kind::User, "vic", Role::Viewer), 403, "not_an_approver"},
        {"a rejection without its reason", "reject_go_live", {{"id", id}}, kBob, 422, "invalid"},
        {"an unknown request", "approve_go_live", {{"id", 987654}}, kBob, 404, "not_found"},
        {"a second filing while one waits", "request_go_live",
         {{"var", "POST_MODE"}, {"value", "live"}, {"reason", "again"}}, kBob, 409, "request_pending"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const auto out = tool(r.tool, r.args, r.caller);
        ASSERT_TRUE(out.is_error) << out.value;
        EXPECT_EQ(out.value.at("http_status"), r.status) << out.value;
        EXPECT_EQ(out.value.at("code"), r.code) << out.value;
    }
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only") << "no refusal set the variable";

    const auto approved = tool("approve_go_live", {{"id", id}, {"comment", "checked"}}, kBob);
    ASSERT_FALSE(approved.is_error) << approved.value;
    EXPECT_EQ(approved.value.at("request").at("status"), "approved");
    EXPECT_EQ(approved.value.at("request").at("decided_by"), "bob");
    // The note names who asked, not who approved. It is read here because `post_node()` replaces
    // it.
    EXPECT_EQ(last_audit_, (json{{"var", "POST_MODE"}, {"value", "live"}, {"requested_by", "ann"}}));
    EXPECT_EQ(vars_->get("POST_MODE"), "live");
    const auto node = post_node();
    EXPECT_EQ(node.at("live"), true);
    EXPECT_EQ(node.at("signed_off").at("id"), id);
    EXPECT_EQ(node.at("unapproved_live"), false);

    // A settled request cannot be approved again, even by a valid approver.
    const auto again = tool("approve_go_live", {{"id", id}}, kBob);
    EXPECT_EQ(again.value.at("http_status"), 409) << again.value;
    EXPECT_EQ(again.value.at("code"), "conflict");
}

// Ann files and Bob rejects. The comment "  not yet  " comes back as "not yet", so outer blanks
// are trimmed, and the posting view keeps the outcome as the node's last decision.
TEST_F(GoLiveTools, TheRequesterMayRejectWithAReasonAndTheVariableStays) {
    const auto id = file();
    const auto rejected = tool("reject_go_live", {{"id", id}, {"comment", "  not yet  "}}, kBob);
    ASSERT_FALSE(rejected.is_error) << rejected.value;
    EXPECT_EQ(rejected.value.at("request").at("status"), "rejected");
    EXPECT_EQ(rejected.value.at("request").at("decision_comment"), "not yet");
    EXPECT_EQ(last_audit_, (json{{"var", "POST_MODE"}})) << "a rejection records only the variable";
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only");
    EXPECT_EQ(post_node().at("last_decision").at("status"), "rejected");
}

// The first case lacks a required argument and fails while the arguments are read, so its error
// has no `http_status`. The others reach the route's rules and carry a status and code: a blank
// reason is present as an argument, yet refused with 422.
TEST_F(GoLiveTools, FilingRefusalsAndArguments) {
    struct Case {
        std::string what;
        json args;
        int status;  // 0: an argument error
        std::string code;
    };
    // The order of the rows matters: the audit check after the loop expects the note of the last
    // one, for OTHER.
    const std::vector<Case> cases = {
        {"no reason", {{"var", "POST_MODE"}, {"value", "live"}}, 0, ""},
        {"a blank reason", {{"var", "POST_MODE"}, {"value", "live"}, {"reason", "  "}}, 422, "invalid"},
        {"a value that is not live", {{"var", "POST_MODE"}, {"value", "read_only"}, {"reason", "r"}}, 422, "not_live"},
        {"a variable no node reads", {{"var", "OTHER"}, {"value", "live"}, {"reason", "r"}}, 422, "no_posting_node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = tool("request_go_live", c.args, kAnn);
        ASSERT_TRUE(out.is_error) << out.value;
        if (c.status == 0) {
            EXPECT_FALSE(out.value.contains("http_status")) << out.value;
            continue;
        }
        EXPECT_EQ(out.value.at("http_status"), c.status) << out.value;
        EXPECT_EQ(out.value.at("code"), c.code) << out.value;
    }
    // Recorded whatever the outcome, as the route records it.
    EXPECT_EQ(last_audit_, (json{{"var", "OTHER"}, {"value", "live"}}));
}

// The approve and reject calls use id 1 although this test files nothing, and still get the 503,
// so the engine check comes before the request is looked up.
TEST_F(GoLiveTools, WithoutTheEngineEachToolAnswersTheRoutesRefusal) {
    // After the first swap this holds the real slots and keeps them alive; the second swap puts
    // them back for the teardown.
    std::shared_ptr<const EngineSlots> none;
    {
        std::unique_lock lock(state_->lock);
        std::swap(state_->engine, none);
    }
    const std::vector<std::pair<std::string, json>> calls = {
        {"posting_status", json::object()},
        {"request_go_live", {{"var", "POST_MODE"}, {"value", "live"}, {"reason", "r"}}},
        {"approve_go_live", {{"id", 1}}},
        {"reject_go_live", {{"id", 1}, {"comment", "no"}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tool(name, args, kBob).value, api::testing::service_refusal(503, "pipeline executor not installed"));
    }
    std::unique_lock lock(state_->lock);
    std::swap(state_->engine, none);
}

}  // namespace
}  // namespace kelm::api::mcp
