// The operations tools over a running flow engine, its dead-letter and trace
// store, a push client, the approvals store and the reconcile store: each
// answers what the HTTP route's service answers, with the caller the tool
// passes.
#include "api/mcp/operations_tools.hpp"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_dispatch.hpp"
#include "api/routes/routes_test_support.hpp"
#include "engine/dead_letters/dead_letters_test_support.hpp"
#include "flow/approvals/approvals_test_support.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "secrets/secret_registry.hpp"
#include "sinks/push_client/push_client_test_support.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;
using pipeline::executor::testing::collect;
using pipeline::executor::testing::PipelineBuilder;
using pipeline::store::testing::letter_of;
namespace bhttp = boost::beast::http;

iam::Identity person(std::string name, iam::Role role) {
    iam::Identity id;
    id.kind = iam::Identity::Kind::User;
    id.name = std::move(name);
    id.role = role;
    return id;
}

ArgEntries args_of(const json& object) {
    return entries_of(object);
}

class OperationsTools : public api::testing::FlowOverHttp {
protected:
    // One tool call as the dispatcher makes it, awaited to its end.
    ToolOutcome tool(std::string_view name, const json& arguments = json::object(),
                     const iam::Identity& caller = person("ada", iam::Role::Operator)) {
        boost::asio::io_context io;
        ToolContext context;
        context.principal = caller;
        context.shared = std::make_shared<const ToolShared>(ToolShared{state_, blocking_.get_executor()});
        context.audit_note = std::make_shared<AuditCtx>();
        std::optional<ToolOutcome> out;
        std::exception_ptr failed;
        boost::asio::co_spawn(io, dispatch_tool_call(name, args_of(arguments), context),
                              [&](std::exception_ptr e, ToolOutcome o) {
                                  failed = e;
                                  out = std::move(o);
                              });
        io.run();
        if (failed) std::rethrow_exception(failed);
        return *out;
    }
    void install_keeping_route() {
        PipelineBuilder b;
        b.node("map1", collect(seen_));
        install({{"webhook:orders", b}});
    }
    void TearDown() override {
        blocking_.join();
        FlowOverHttp::TearDown();
    }

    boost::asio::thread_pool blocking_{2};
    std::shared_ptr<std::vector<json>> seen_ = std::make_shared<std::vector<json>>();
};

// An error outcome: {ok false, error, http_status}.
json refused(int status, std::string message) {
    return json{{"ok", false}, {"error", std::move(message)}, {"http_status", status}};
}

TEST_F(OperationsTools, DeadLetterRefusalsCarryTheServicesTextAndStatus) {
    install_keeping_route();
    const auto id = park(letter_of("m-1"));
    struct Case {
        const char* tool;
        json arguments;
        json expected;
    };
    const std::vector<Case> cases = {
        {"pipeline_dead_letters",
         {{"status", "OPEN"}},
         refused(422, "unknown status 'OPEN' (open, replayed, discarded, superseded or all)")},
        {"get_dead_letter", {{"id", 999999}}, refused(404, "dead letter not found")},
        {"replay_dead_letter",
         {{"id", id}, {"to", "source"}, {"node", "map1"}},
         refused(422, "`node` only goes with `to: \"node\"`")},
        {"replay_dead_letter",
         {{"id", id}, {"to", "Node"}},
         refused(422, "unknown replay target 'Node' (source or node)")},
        {"replay_dead_letters",
         {{"status", "open"}},
         refused(422,
                 "no `ids` and no filter: this would touch every open dead letter. Send `confirm_all: true` to do "
                 "that")},
        {"discard_dead_letters",
         {{"source", "  "}},
         refused(422,
                 "no `ids` and no filter: this would touch every open dead letter. Send `confirm_all: true` to do "
                 "that")},
        {"get_dead_letter",
         {{"id", "1"}},
         {{"ok", false},
          {"error",
           "invalid arguments for `get_dead_letter`: invalid type: string \"1\", expected i64. See the "
           "tool's input schema."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        const ToolOutcome out = tool(c.tool, c.arguments);
        EXPECT_TRUE(out.is_error);
        if (c.expected.contains("http_status"))
            EXPECT_EQ(out.value, c.expected);
        else
            EXPECT_EQ(out.value.at("error").get<std::string>().rfind("invalid arguments for `get_dead_letter`: ", 0),
                      0u)
                << out.value;
    }
    // Nothing was touched.
    EXPECT_EQ(letters().get_locked(id).value().status, "open");
}

TEST_F(OperationsTools, TheListShowsOpenLettersNewestFirstAndTheDocumentsOnlyWhenAsked) {
    install_keeping_route();
    const auto older = park(letter_of("m-1"));
    const auto newer = park(letter_of("m-2"));
    for (const json& arguments : {json::object(), json{{"include_values", false}}, json{{"include_values", true}}}) {
        SCOPED_TRACE(arguments.dump());
        const ToolOutcome out = tool("pipeline_dead_letters", arguments);
        ASSERT_FALSE(out.is_error) << out.value;
        EXPECT_EQ(out.value.at("total"), 2);
        EXPECT_EQ(out.value.at("counts").at("open"), 2);
        const auto& items = out.value.at("items");
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].at("id"), newer);
        EXPECT_EQ(items[1].at("id"), older);
        EXPECT_EQ(items[0].contains("value"), arguments.value("include_values", false));
    }
}

TEST_F(OperationsTools, TheAuditTrailNamesTheCallerViaMcp) {
    install_keeping_route();
    struct Case {
        std::string name;
        std::string actor;
    };
    for (const Case& c :
         {Case{"ada", "ada"}, Case{"  grace\x07  ", "grace"}, Case{"\x01\x02\x1f", "unknown"}, Case{"", "unknown"}}) {
        SCOPED_TRACE(c.actor);
        const auto id = park(letter_of("m-" + c.actor));
        const ToolOutcome discarded =
            tool("discard_dead_letter", {{"id", id}, {"reason", "duplicate"}}, person(c.name, iam::Role::Operator));
        ASSERT_FALSE(discarded.is_error) << discarded.value;
        EXPECT_EQ(discarded.value.at("dead_letter").at("status"), "discarded");
        const ToolOutcome trail = tool("dead_letter_audit", {{"dead_letter_id", id}});
        ASSERT_FALSE(trail.is_error) << trail.value;
        ASSERT_EQ(trail.value.at("items").size(), 1u);
        EXPECT_EQ(trail.value.at("items")[0].at("actor"), c.actor);
        EXPECT_EQ(trail.value.at("items")[0].at("via"), "mcp");
        EXPECT_EQ(trail.value.at("items")[0].at("action"), "discard");
    }
}

TEST_F(OperationsTools, TwoReplaysOfOneLetterAtOnceSendItOnce) {
    auto gate = std::make_shared<pipeline::dead_letters::testing::Gate>();
    PipelineBuilder b;
    b.node("hold", gate->behaviour());
    b.node("map1", collect(seen_));
    b.wire("hold", "out", {"map1"});
    install({{"webhook:orders", b}});
    const auto id = park(letter_of("m-1"));

    auto first = std::async(std::launch::async, [&] { return tool("replay_dead_letter", {{"id", id}}); });
    ASSERT_TRUE(gate->wait_entered(1));
    const ToolOutcome second = tool("replay_dead_letter", {{"id", id}});
    EXPECT_TRUE(second.is_error);
    EXPECT_EQ(second.value, refused(409, "dead letter " + std::to_string(id) + " is being replayed"));

    gate->open = true;
    const ToolOutcome sent = first.get();
    ASSERT_FALSE(sent.is_error) << sent.value;
    EXPECT_EQ(sent.value.at("ok"), true);
    EXPECT_EQ(sent.value.at("replay").at("result"), "done");
    EXPECT_EQ(gate->entered.load(), 1);
    EXPECT_EQ(seen_->size(), 1u);
}

TEST_F(OperationsTools, BulkReplayWithConfirmationTakesTheOpenLettersOldestFirst) {
    install_keeping_route();
    const auto a = park(letter_of("m-1"));
    const auto b = park(letter_of("m-2"));
    const ToolOutcome out = tool("replay_dead_letters", {{"confirm_all", true}});
    ASSERT_FALSE(out.is_error) << out.value;
    EXPECT_EQ(out.value.at("selected"), 2);
    EXPECT_EQ(out.value.at("done"), 2);
    EXPECT_EQ(out.value.at("results")[0].at("id"), a);
    EXPECT_EQ(out.value.at("results")[1].at("id"), b);
}

TEST_F(OperationsTools, AnUnsampledTraceIsNotFound) {
    const ToolOutcome out = tool("get_trace", {{"invocation_id", 4242}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.value, (json{{"ok", false},
                               {"invocation_id", 4242},
                               {"found", false},
                               {"error", "trace not found (only sampled invocations are stored)"},
                               {"http_status", 404}}));
    const ToolOutcome listed = tool("list_traces");
    ASSERT_FALSE(listed.is_error) << listed.value;
    EXPECT_TRUE(listed.value.at("traces").is_array());
}

TEST_F(OperationsTools, PushDeadLettersShowAViewerWhatTheRouteShowsAViewer) {
    // A value known to be secret: what a viewer is shown without it.
    secrets::register_secret_value("s3cr3t-value");
    sinks::push_queue::testing::QueueFile file;
    auto queue = file.open();
    std::vector<std::string> row{R"({"machine":{"id":"m1"},"token":"s3cr3t-value"})"};
    ASSERT_TRUE(queue->enqueue(row, sinks::push_queue::PushRowKind::single, false));
    ASSERT_TRUE(queue->move_to_dead(1, 400, "bad request"));
    // Its endpoint never answers: nothing is sent while the test looks.
    auto client = sinks::push_client::testing::start_client(
        sinks::push_client::testing::settings_for("http://127.0.0.1:9"), queue);
    {
        std::unique_lock lock(state_->lock);
        state_->push = client;
    }
    const auto route = call(bhttp::verb::get, "/api/push/dead", {}, token_for("vera", iam::Role::Viewer));
    ASSERT_EQ(route.result_int(), 200) << route.body();
    const ToolOutcome viewer = tool("push_dead_letters", json::object(), person("vera", iam::Role::Viewer));
    ASSERT_FALSE(viewer.is_error) << viewer.value;
    EXPECT_EQ(viewer.value, json::parse(route.body()));
    EXPECT_EQ(viewer.value.at("items")[0].at("payload").get<std::string>().find("s3cr3t-value"), std::string::npos);
    const ToolOutcome op = tool("push_dead_letters");
    EXPECT_NE(op.value.at("items")[0].at("payload").get<std::string>().find("s3cr3t-value"), std::string::npos);

    // Ids that name no letter and an empty list move nothing; no ids move all.
    EXPECT_EQ(tool("replay_push_dead", {{"ids", json::array()}}).value, (json{{"replayed", 0}}));
    EXPECT_EQ(tool("replay_push_dead", {{"ids", {77}}}).value, (json{{"replayed", 0}}));
    EXPECT_EQ(tool("replay_push_dead", {{"ids", nullptr}}).value, (json{{"replayed", 1}}));
    EXPECT_EQ(tool("push_dead_letters").value.at("count"), 0);
    std::unique_lock lock(state_->lock);
    state_->push.reset();
}

TEST_F(OperationsTools, WithoutItsServiceEachToolAnswersTheRoutesRefusal) {
    std::shared_ptr<const EngineSlots> none;
    {
        std::unique_lock lock(state_->lock);
        std::swap(state_->engine, none);
    }
    for (const char* name : {"pipeline_dead_letters", "dead_letter_audit", "list_traces"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tool(name).value, refused(503, "pipeline executor not installed"));
    }
    EXPECT_EQ(tool("push_dead_letters").value,
              (json{{"ok", false}, {"error", "the push client is not running yet"}, {"http_status", 503}}));
    std::unique_lock lock(state_->lock);
    std::swap(state_->engine, none);
}

class ApprovalTools : public OperationsTools {
protected:
    void SetUp() override {
        OperationsTools::SetUp();
        pipeline::approvals::ApprovalStore::open(dir_.path(), nullptr);
    }
    std::int64_t park_approval() {
        return pipeline::approvals::ApprovalStore::shared()
            ->park(pipeline::approvals::testing::park_request())
            .value()
            .id;
    }
    const iam::Identity editor_ = person("erin", iam::Role::Editor);
};

TEST_F(ApprovalTools, TheServiceJudgesTheCaller) {
    const auto id = park_approval();
    EXPECT_EQ(tool("get_approval", {{"id", id}}, person("otto", iam::Role::Operator)).value.at("can_decide"), false);
    EXPECT_EQ(tool("get_approval", {{"id", id}}, editor_).value.at("can_decide"), true);

    // A viewer calling the handler directly is refused by the service itself.
    const ToolOutcome viewer = tool("approve_approval", {{"id", id}}, person("vic", iam::Role::Viewer));
    EXPECT_TRUE(viewer.is_error);
    EXPECT_EQ(viewer.value.at("http_status"), 403);
    EXPECT_EQ(viewer.value.at("code"), "not_an_approver");
    EXPECT_EQ(viewer.value.at("error"), "approval #" + std::to_string(id) + " is decided by role editor or above");

    const ToolOutcome no_reason = tool("reject_approval", {{"id", id}}, editor_);
    EXPECT_TRUE(no_reason.is_error);
    EXPECT_EQ(no_reason.value.at("error"), "a rejection needs a comment (the reason)");

    EXPECT_EQ(tool("resume_approval", {{"id", id}}).value,
              refused(409, "approval #" + std::to_string(id) + " is not failed or interrupted (resume: none)"));
    EXPECT_EQ(tool("get_approval", {{"id", 987654}}).value, refused(404, "no such approval"));

    const ToolOutcome listed = tool("list_approvals", json::object(), editor_);
    ASSERT_FALSE(listed.is_error) << listed.value;
    EXPECT_EQ(listed.value.at("total"), 1);
    EXPECT_EQ(listed.value.at("items")[0].at("can_decide"), true);
    EXPECT_EQ(tool("list_approvals", {{"mine", true}}, person("otto", iam::Role::Operator)).value.at("total"), 0);
    EXPECT_EQ(tool("list_approvals", {{"status", "open"}}).value.at("http_status"), 400);
}

TEST_F(ApprovalTools, TwoApprovalsAtOnceOneApplies) {
    const auto id = park_approval();
    auto a = std::async(std::launch::async, [&] { return tool("approve_approval", {{"id", id}}, editor_); });
    auto b = std::async(std::launch::async, [&] {
        return tool("approve_approval", {{"id", id}}, person("eve", iam::Role::Editor));
    });
    std::vector<ToolOutcome> outs{a.get(), b.get()};
    std::sort(outs.begin(), outs.end(),
              [](const ToolOutcome& x, const ToolOutcome& y) { return x.is_error < y.is_error; });
    ASSERT_FALSE(outs[0].is_error) << outs[0].value;
    EXPECT_EQ(outs[0].value.at("approval").at("status"), "approved");
    ASSERT_TRUE(outs[1].is_error);
    EXPECT_EQ(outs[1].value.at("http_status"), 409) << outs[1].value;
    EXPECT_EQ(outs[1].value.at("error").get<std::string>().rfind(
                  "approval #" + std::to_string(id) + " is already approved", 0),
              0u)
        << outs[1].value;
}

TEST_F(OperationsTools, ReportCsvWritesTheListedExceptions) {
    auto store = pipeline::reconcile_store::reconcile_store_slot().get();
    ASSERT_TRUE(store) << store.error().message;
    pipeline::reconcile::ReconcileReport report;
    report.name = "daily";
    report.day = "2026-12-01";
    report.left.label = "Doku";
    report.right.label = "Net Suite";
    report.missing_right = 1;
    report.amount_mismatch = 1;
    report.exceptions = {
        {pipeline::reconcile::ExceptionKind::missing_right, "=SUM(A1)", 1250.5, std::nullopt, std::nullopt},
        {pipeline::reconcile::ExceptionKind::amount_mismatch, "a,b", 0.000001, -300.0, -300.000001},
    };
    auto stored = (*store)->store_report(report, 0, {}, false);
    ASSERT_TRUE(stored) << stored.error().message;

    for (const json& csv : {json(true)}) {
        const ToolOutcome out = tool("get_reconcile_report", {{"id", stored->id}, {"csv", csv}});
        ASSERT_FALSE(out.is_error) << out.value;
        EXPECT_EQ(out.value, (json{{"id", stored->id},
                                   {"csv",
                                    "kind,key,doku_amount,net_suite_amount,difference\r\n"
                                    "missing_right,'=SUM(A1),1250.5,,\r\n"
                                    "amount_mismatch,\"a,b\",0.000001,-300,-300.000001\r\n"}}));
    }
    // Not an API reply: no `http_status`.
    EXPECT_EQ(tool("get_reconcile_report", {{"id", 424242}, {"csv", true}}).value,
              (json{{"ok", false}, {"error", "report not found"}}));
    EXPECT_EQ(tool("get_reconcile_report", {{"id", stored->id}}).value.at("error"),
              "tool `get_reconcile_report` is not available yet");
    EXPECT_EQ(tool("get_reconcile_report", {{"csv", true}}).value.at("error"),
              "invalid arguments for `get_reconcile_report`: missing field `id`. See the tool's input schema.");
}

}  // namespace
}  // namespace kelm::api::mcp
