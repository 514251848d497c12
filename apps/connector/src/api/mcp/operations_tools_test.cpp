// The operations tools over a running flow engine, its dead-letter and trace
// store, a push client, the approvals store and the reconcile store with its
// cases: each
// answers what the HTTP route's service answers, with the caller the tool
// passes.
#include "api/mcp/operations_tools.hpp"

#include <algorithm>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_call.hpp"
#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/cases.hpp"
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

// Sets kind, name and role only. The audit and history checks below expect the name back as the
// actor.
iam::Identity person(std::string name, iam::Role role) {
    iam::Identity id;
    id.kind = iam::Identity::Kind::User;
    id.name = std::move(name);
    id.role = role;
    return id;
}

// For the test that fills a ToolCallRequest by hand; `tool` passes its JSON straight to
// run_tool_call.
ArgEntries args_of(const json& object) {
    return entries_of(object);
}

// Runs tools against the same `state_` that the HTTP fixture serves, so a test can change
// something through one side and compare it with the other. Each call gets a fresh context with
// its own caller and audit note.
class OperationsTools : public api::testing::FlowOverHttp {
protected:
    // One tool call as the dispatcher makes it, awaited to its end.
    ToolOutcome tool(std::string_view name, const json& arguments = json::object(),
                     const iam::Identity& caller = person("ada", iam::Role::Operator)) {
        ToolContext context;
        context.principal = caller;
        context.shared = std::make_shared<const ToolShared>(ToolShared{state_, blocking_.get_executor()});
        context.audit_note = std::make_shared<AuditCtx>();
        last_audit_ = context.audit_note;
        return api::testing::run_tool_call(name, arguments, context);
    }
    // The route's only node collects the documents that reach it into `seen_`, so a replay through
    // it can succeed and be counted.
    void install_keeping_route() {
        PipelineBuilder b;
        b.node("map1", collect(seen_));
        install({{"webhook:orders", b}});
    }
    // The pool is joined first, so work still running on it ends before the base fixture takes
    // down the state that work uses.
    void TearDown() override {
        blocking_.join();
        FlowOverHttp::TearDown();
    }

    boost::asio::thread_pool blocking_{2};
    std::shared_ptr<std::vector<json>> seen_ = std::make_shared<std::vector<json>>();
    // The audit row of the last call.
    std::shared_ptr<AuditCtx> last_audit_;
};

// An error outcome: {ok false, error, http_status}.
json refused(int status, std::string message) {
    // Refusals are compared as whole values, so a missing or an extra member fails the test as
    // well as a wrong text.
    return json{{"ok", false}, {"error", std::move(message)}, {"http_status", status}};
}

TEST_F(OperationsTools, DeadLetterRefusalsCarryTheServicesTextAndStatus) {
    install_keeping_route();
    // A real open letter, so the replay rows are refused for their arguments and not because the
    // letter is missing.
    const auto id = park(letter_of("m-1"));
    struct Case {
        const char* tool;
        json arguments;
        json expected;
    };
    // Words are matched exactly: OPEN and Node are refused although open and node are valid. The
    // bulk rows show what does not count as a filter: the status open, which still means every
    // open letter, and a source made of blanks.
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
        // A row without `http_status` is refused while its arguments are read, before the service
        // is asked. For it only the start of the message is compared: rfind with position 0 gives
        // 0 exactly when the text begins with the prefix.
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
    // Leaving `include_values` out must act like sending false. The last check in the loop reads
    // the flag with false as its default, so the empty arguments also expect no `value` member.
    for (const json& arguments : {json::object(), json{{"include_values", false}}, json{{"include_values", true}}}) {
        SCOPED_TRACE(arguments.dump());
        const ToolOutcome out = tool("pipeline_dead_letters", arguments);
        ASSERT_FALSE(out.is_error) << out.value;
        EXPECT_EQ(out.value.at("total"), 2);
        EXPECT_EQ(out.value.at("counts").at("open"), 2);
        const auto& items = out.value.at("items");
        ASSERT_EQ(items.size(), 2u);
        // The later letter comes first here; the bulk replay takes the opposite order.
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
    // The recorded name is cleaned: two blanks, grace, a control character and two more blanks
    // become grace. A name of control characters only, like an empty one, leaves nothing and is
    // recorded as unknown.
    for (const Case& c :
         {Case{"ada", "ada"}, Case{"  grace\x07  ", "grace"}, Case{"\x01\x02\x1f", "unknown"}, Case{"", "unknown"}}) {
        SCOPED_TRACE(c.actor);
        // The last two rows both park the key m-unknown. The first of these letters is already
        // discarded when the second is parked, and each row follows its own id.
        const auto id = park(letter_of("m-" + c.actor));
        const ToolOutcome discarded =
            tool("discard_dead_letter", {{"id", id}, {"reason", "duplicate"}}, person(c.name, iam::Role::Operator));
        ASSERT_FALSE(discarded.is_error) << discarded.value;
        EXPECT_EQ(discarded.value.at("dead_letter").at("status"), "discarded");
        // The trail is read as ada, so the row for grace shows that the actor is the one who made
        // the change and not the one who asks.
        const ToolOutcome trail = tool("dead_letter_audit", {{"dead_letter_id", id}});
        ASSERT_FALSE(trail.is_error) << trail.value;
        // One entry only: parking the letter and reading the trail add none.
        ASSERT_EQ(trail.value.at("items").size(), 1u);
        EXPECT_EQ(trail.value.at("items")[0].at("actor"), c.actor);
        EXPECT_EQ(trail.value.at("items")[0].at("via"), "mcp");
        EXPECT_EQ(trail.value.at("items")[0].at("action"), "discard");
    }
}

TEST_F(OperationsTools, TwoReplaysOfOneLetterAtOnceSendItOnce) {
    // The first node holds whatever enters it until the gate opens, which keeps the first replay
    // in flight for as long as the test needs.
    auto gate = std::make_shared<pipeline::dead_letters::testing::Gate>();
    PipelineBuilder b;
    b.node("hold", gate->behaviour());
    b.node("map1", collect(seen_));
    b.wire("hold", "out", {"map1"});
    install({{"webhook:orders", b}});
    const auto id = park(letter_of("m-1"));

    auto first = std::async(std::launch::async, [&] { return tool("replay_dead_letter", {{"id", id}}); });
    // Waits until the first replay is inside the flow. Without this the second call could start
    // first, and which of them is refused would depend on timing.
    ASSERT_TRUE(gate->wait_entered(1));
    const ToolOutcome second = tool("replay_dead_letter", {{"id", id}});
    EXPECT_TRUE(second.is_error);
    EXPECT_EQ(second.value, refused(409, "dead letter " + std::to_string(id) + " is being replayed"));

    // Opened only after the refusal has been seen; the first call cannot finish before this, so it
    // has to come ahead of the `get` below.
    gate->open = true;
    const ToolOutcome sent = first.get();
    ASSERT_FALSE(sent.is_error) << sent.value;
    EXPECT_EQ(sent.value.at("ok"), true);
    EXPECT_EQ(sent.value.at("replay").at("result"), "done");
    // One entry at the gate shows that the refused call never reached the flow, and one collected
    // document shows a single delivery at its end.
    EXPECT_EQ(gate->entered.load(), 1);
    EXPECT_EQ(seen_->size(), 1u);
}

TEST_F(OperationsTools, BulkReplayWithConfirmationTakesTheOpenLettersOldestFirst) {
    install_keeping_route();
    const auto a = park(letter_of("m-1"));
    const auto b = park(letter_of("m-2"));
    // `confirm_all` takes the place of ids and filter, so both open letters are selected.
    const ToolOutcome out = tool("replay_dead_letters", {{"confirm_all", true}});
    ASSERT_FALSE(out.is_error) << out.value;
    EXPECT_EQ(out.value.at("selected"), 2);
    EXPECT_EQ(out.value.at("done"), 2);
    // The results follow the order of parking, so a letter parked earlier is also sent earlier.
    EXPECT_EQ(out.value.at("results")[0].at("id"), a);
    EXPECT_EQ(out.value.at("results")[1].at("id"), b);
}

TEST_F(OperationsTools, AnUnsampledTraceIsNotFound) {
    const ToolOutcome out = tool("get_trace", {{"invocation_id", 4242}});
    EXPECT_TRUE(out.is_error);
    // The extra parentheses keep the macro from splitting the braced JSON at its commas; the
    // comparisons further down need them for the same reason.
    EXPECT_EQ(out.value, (json{{"ok", false},
                               {"invocation_id", 4242},
                               {"found", false},
                               {"error", "trace not found (only sampled invocations are stored)"},
                               {"http_status", 404}}));
    // In the same state the list is an ordinary answer with an array, where the single lookup is a
    // 404.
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
    // Moves the one enqueued row, whose id is 1, to the dead list together with the status and
    // text of its failure.
    ASSERT_TRUE(queue->move_to_dead(1, 400, "bad request"));
    // Its endpoint never answers: nothing is sent while the test looks.
    auto client = sinks::push_client::testing::start_client(
        sinks::push_client::testing::settings_for("http://127.0.0.1:9"), queue);
    {
        // The client is set under the state's lock, in a scope of its own so that the lock is
        // released before the calls below use the state.
        std::unique_lock lock(state_->lock);
        state_->push = client;
    }
    // The route answers the same kind of caller first, and its body then serves as the expected
    // value for the tool.
    const auto route = call(bhttp::verb::get, "/api/push/dead", {}, token_for("vera", iam::Role::Viewer));
    ASSERT_EQ(route.result_int(), 200) << route.body();
    const ToolOutcome viewer = tool("push_dead_letters", json::object(), person("vera", iam::Role::Viewer));
    ASSERT_FALSE(viewer.is_error) << viewer.value;
    EXPECT_EQ(viewer.value, json::parse(route.body()));
    // Needed beside the comparison above: two answers that both showed the value would be equal
    // too.
    EXPECT_EQ(viewer.value.at("items")[0].at("payload").get<std::string>().find("s3cr3t-value"), std::string::npos);
    const ToolOutcome op = tool("push_dead_letters");
    // The operator still sees the value, so it is stored unchanged and left out only in what a
    // viewer is given.
    EXPECT_NE(op.value.at("items")[0].at("payload").get<std::string>().find("s3cr3t-value"), std::string::npos);

    // Ids that name no letter and an empty list move nothing; no ids move all.
    EXPECT_EQ(tool("replay_push_dead", {{"ids", json::array()}}).value, (json{{"replayed", 0}}));
    // The only dead row has the id 1, so 77 matches nothing.
    EXPECT_EQ(tool("replay_push_dead", {{"ids", {77}}}).value, (json{{"replayed", 0}}));
    // Has to come last of the three, as it empties the list. Had either call above moved the row,
    // this one would answer 0 and not 1.
    EXPECT_EQ(tool("replay_push_dead", {{"ids", nullptr}}).value, (json{{"replayed", 1}}));
    EXPECT_EQ(tool("push_dead_letters").value.at("count"), 0);
    // Takes the client out of the shared state again, under the same lock, before the fixture is
    // torn down.
    std::unique_lock lock(state_->lock);
    state_->push.reset();
}

TEST_F(OperationsTools, WithoutItsServiceEachToolAnswersTheRoutesRefusal) {
    std::shared_ptr<const EngineSlots> none;
    {
        std::unique_lock lock(state_->lock);
        // The swap leaves the state without an engine and keeps the real one in `none`, from where
        // the end of the test puts it back.
        std::swap(state_->engine, none);
    }
    for (const char* name : {"pipeline_dead_letters", "dead_letter_audit", "list_traces"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tool(name).value, refused(503, "pipeline executor not installed"));
    }
    EXPECT_EQ(tool("push_dead_letters").value,
              (json{{"ok", false}, {"error", "the push client is not running yet"}, {"http_status", 503}}));
    // The bulk guard answers first, engine or not, as the routes answer it.
    for (const char* name : {"replay_dead_letters", "discard_dead_letters"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tool(name).value,
                  refused(422, "no `ids` and no filter: this would touch every open dead letter. Send "
                               "`confirm_all: true` to do that"));
        // With the confirmation the call passes the guard and gets as far as the engine check, so
        // the answer changes from 422 to 503.
        EXPECT_EQ(tool(name, {{"confirm_all", true}}).value, refused(503, "pipeline executor not installed"));
    }
    std::unique_lock lock(state_->lock);
    // Gives the engine back, so the teardown finds the state as the set-up left it.
    std::swap(state_->engine, none);
}

// Adds an approvals store in the fixture's directory. The tests park approvals in it directly,
// without running a flow up to an approval step.
class ApprovalTools : public OperationsTools {
protected:
    void SetUp() override {
        OperationsTools::SetUp();
        // Runs after the base set-up and makes the store that `park_approval` reaches through
        // `shared()`.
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
    // The same approval gives false for an operator and true for an editor, so the flag depends on
    // who asks and not on the approval alone.
    EXPECT_EQ(tool("get_approval", {{"id", id}}, person("otto", iam::Role::Operator)).value.at("can_decide"), false);
    EXPECT_EQ(tool("get_approval", {{"id", id}}, editor_).value.at("can_decide"), true);

    // A viewer calling the handler directly is refused by the service itself.
    const ToolOutcome viewer = tool("approve_approval", {{"id", id}}, person("vic", iam::Role::Viewer));
    EXPECT_TRUE(viewer.is_error);
    // The refusal carries a `code` beside the text, so a client can tell this case without reading
    // the message.
    EXPECT_EQ(viewer.value.at("http_status"), 403);
    EXPECT_EQ(viewer.value.at("code"), "not_an_approver");
    EXPECT_EQ(viewer.value.at("error"), "approval #" + std::to_string(id) + " is decided by role editor or above");

    // Sent by an editor, who may decide, so what is refused is the missing comment and not the
    // role.
    const ToolOutcome no_reason = tool("reject_approval", {{"id", id}}, editor_);
    EXPECT_TRUE(no_reason.is_error);
    EXPECT_EQ(no_reason.value.at("error"), "a rejection needs a comment (the reason)");

    // The approval has only been parked, so there is nothing to resume: its resume state is none,
    // and that is a conflict (409), not a missing item (404).
    EXPECT_EQ(tool("resume_approval", {{"id", id}}).value,
              refused(409, "approval #" + std::to_string(id) + " is not failed or interrupted (resume: none)"));
    EXPECT_EQ(tool("get_approval", {{"id", 987654}}).value, refused(404, "no such approval"));

    const ToolOutcome listed = tool("list_approvals", json::object(), editor_);
    ASSERT_FALSE(listed.is_error) << listed.value;
    // The approval is still listed and can still be decided, so the refused approve and reject
    // calls above did not settle it.
    EXPECT_EQ(listed.value.at("total"), 1);
    EXPECT_EQ(listed.value.at("items")[0].at("can_decide"), true);
    // The approval exists, but the operator cannot decide it, and with `mine` the total is 0.
    EXPECT_EQ(tool("list_approvals", {{"mine", true}}, person("otto", iam::Role::Operator)).value.at("total"), 0);
    // The word open is valid for dead letters and cases but not for approvals, and here the status
    // is 400, where the dead-letter list answers 422.
    EXPECT_EQ(tool("list_approvals", {{"status", "open"}}).value.at("http_status"), 400);
}

TEST_F(ApprovalTools, TwoApprovalsAtOnceOneApplies) {
    const auto id = park_approval();
    // Two different editors approve from two threads. Either may win, so nothing below depends on
    // which one did.
    auto a = std::async(std::launch::async, [&] { return tool("approve_approval", {{"id", id}}, editor_); });
    auto b = std::async(std::launch::async, [&] {
        return tool("approve_approval", {{"id", id}}, person("eve", iam::Role::Editor));
    });
    std::vector<ToolOutcome> outs{a.get(), b.get()};
    // false sorts before true, so the call that succeeded ends up first whichever thread it came
    // from.
    std::sort(outs.begin(), outs.end(),
              [](const ToolOutcome& x, const ToolOutcome& y) { return x.is_error < y.is_error; });
    ASSERT_FALSE(outs[0].is_error) << outs[0].value;
    EXPECT_EQ(outs[0].value.at("approval").at("status"), "approved");
    ASSERT_TRUE(outs[1].is_error);
    EXPECT_EQ(outs[1].value.at("http_status"), 409) << outs[1].value;
    // Only the beginning is compared, because the winner differs from run to run.
    EXPECT_EQ(outs[1].value.at("error").get<std::string>().rfind(
                  "approval #" + std::to_string(id) + " is already approved", 0),
              0u)
        << outs[1].value;
}

TEST_F(OperationsTools, ReportCsvWritesTheListedExceptions) {
    // The store comes from the process-wide slot, where the tool finds the same report.
    auto store = pipeline::reconcile_store::reconcile_store_slot().get();
    ASSERT_TRUE(store) << store.error().message;
    pipeline::reconcile::ReconcileReport report;
    report.name = "daily";
    report.day = "2026-12-01";
    // The labels become the CSV's column names, in lower case and with the blank as an underscore:
    // Net Suite gives net_suite_amount.
    report.left.label = "Doku";
    report.right.label = "Net Suite";
    report.missing_right = 1;
    report.amount_mismatch = 1;
    // Each value tests one rule of the CSV form. A key beginning with an equals sign gets an
    // apostrophe in front, so a spreadsheet takes it as text; a key with a comma is quoted; absent
    // amounts are empty fields. 0.000001 must not turn into exponent form, and -300.0 is written
    // as -300.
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
    // Without `csv` the report form, as `GET /api/reconcile/reports/{id}`
    // answers it; an unknown id is that route's 404.
    const ToolOutcome form = tool("get_reconcile_report", {{"id", stored->id}});
    ASSERT_FALSE(form.is_error) << form.value;
    EXPECT_EQ(form.value.at("id"), stored->id);
    EXPECT_EQ(form.value.at("name"), "daily");
    const ToolOutcome unknown = tool("get_reconcile_report", {{"id", 424242}});
    ASSERT_TRUE(unknown.is_error);
    EXPECT_EQ(unknown.value.at("http_status"), 404);
    EXPECT_EQ(unknown.value.at("error"), "report not found");
    // The missing id is found while the arguments are read, so the answer is the same kind of text
    // as for the other tools, whatever `csv` says.
    EXPECT_EQ(tool("get_reconcile_report", {{"csv", true}}).value.at("error"),
              "invalid arguments for `get_reconcile_report`: missing field `id`. See the tool's input schema.");
}

// Three cases opened by storing a report, on a fresh in-memory reconcile
// database in the process's slot, as start-up would install the file.
class CaseTools : public OperationsTools {
protected:
    // Runs before each test, so ids, comments and history entries of one test do not show up in
    // the counts of another.
    void SetUp() override {
        OperationsTools::SetUp();
        namespace rs = pipeline::reconcile_store;
        using K = pipeline::reconcile::ExceptionKind;
        // The slot is replaced before it is read on the next line; the other way round, the report
        // would go into the store that was there before.
        rs::reconcile_store_slot().replace(rs::ReconcileStore::in_memory().value());
        auto store = rs::reconcile_store_slot().get().value();
        pipeline::reconcile::ReconcileReport report;
        report.name = "doku-vs-netsuite";
        report.day = "2026-12-01";
        report.missing_left = 1;
        report.missing_right = 1;
        report.amount_mismatch = 1;
        // One exception of each kind, under the keys A, B and C. The fields are left, right and
        // difference, the last being right minus left: for B 25 - 20 = 5. A has no left amount and
        // C no right one, so neither has a difference.
        report.exceptions = {{K::missing_left, "A", std::nullopt, 10.0, std::nullopt},
                             {K::amount_mismatch, "B", 20.0, 25.0, 5.0},
                             {K::missing_right, "C", 30.0, std::nullopt, std::nullopt}};
        auto stored = store->store_report(report, 0, {{"pay", "doku", "Doku"}, {"pay", "netsuite", "Net Suite"}}, true);
        ASSERT_TRUE(stored) << stored.error().message;
        // Asks the service directly and not the `list_cases` tool, so the set-up does not rest on
        // what these tests check.
        const auto listed = routes::CasesApi::list(state_, {.status = "all"});
        ASSERT_EQ(listed.status, 200) << listed.body;
        for (const auto& item : listed.body.at("items"))
            ids_[item.at("key").get<std::string>()] = item.at("id").get<std::int64_t>();
        // A map holds one entry per key, so three entries mean that each exception opened a case
        // of its own.
        ASSERT_EQ(ids_.size(), 3u);
    }
    // Reads the case afresh through `get_case`, so a test sees what was stored and not what the
    // changing call answered.
    json stored_case(const std::string& key) { return tool("get_case", {{"id", ids_.at(key)}}).value.at("case"); }

    std::map<std::string, std::int64_t> ids_;
};

// Each row runs on what the rows before it left: `expected` is the whole
// error value, or the members of the changed case on success.
TEST_F(CaseTools, SingleCaseArgumentsAndTheServicesReplies) {
    // The successful rows change this case only, which the last line of the test relies on.
    const auto a = ids_.at("A");
    // A no-break space, an ideographic space and a tab; trimming ASCII blanks alone would leave a
    // name here.
    const std::string blank_unicode = "\u00a0\u3000\t";
    struct Case {
        std::string what;
        const char* tool;
        json arguments;
        json expected;
        // Rows that expect success set this; the others are refusals.
        bool ok = false;
    };
    // The order carries meaning. Once the third row has returned the case to the pool, absent,
    // null, empty and Unicode blanks are each refused as unchanged, which shows that they mean the
    // pool too. In the link rows the trace is cleared while the dead letter stays at 5, so a
    // member left out is not read as null. The 121 characters are one over the limit.
    const std::vector<Case> cases = {
        {"a name with spaces around it is given as written; the store keeps it trimmed",
         "assign_case",
         {{"id", a}, {"assignee", "  bob  "}},
         {{"assignee", "bob"}, {"status", "open"}},
         true},
        {"the same name again",
         "assign_case",
         {{"id", a}, {"assignee", "bob"}},
         refused(422, "the assignee is unchanged")},
        {"white space only returns the case to the pool",
         "assign_case",
         {{"id", a}, {"assignee", "   "}},
         {{"assignee", nullptr}},
         true},
        {"absent is the pool too", "assign_case", {{"id", a}}, refused(422, "the assignee is unchanged")},
        {"null is the pool too",
         "assign_case",
         {{"id", a}, {"assignee", nullptr}},
         refused(422, "the assignee is unchanged")},
        {"empty is the pool too",
         "assign_case",
         {{"id", a}, {"assignee", ""}},
         refused(422, "the assignee is unchanged")},
        {"Unicode white space is the pool too",
         "assign_case",
         {{"id", a}, {"assignee", blank_unicode}},
         refused(422, "the assignee is unchanged")},
        {"a name past the limit",
         "assign_case",
         {{"id", a}, {"assignee", std::string(121, 'x')}},
         refused(422, "assignee is longer than 120 characters")},
        {"no such case", "assign_case", {{"id", 999999}, {"assignee", "bob"}}, refused(404, "no such case")},
        {"the id as text is refused while reading",
         "assign_case",
         {{"id", "12"}},
         {{"ok", false},
          {"error",
           "invalid arguments for `assign_case`: invalid type: string \"12\", expected i64. See the tool's input "
           "schema."}}},
        {"no id",
         "assign_case",
         {{"assignee", "bob"}},
         {{"ok", false},
          {"error", "invalid arguments for `assign_case`: missing field `id`. See the tool's input schema."}}},
        {"nothing to link",
         "link_case",
         {{"id", a}},
         refused(422, "nothing to link: send dead_letter_id and/or trace_id")},
        {"both links set",
         "link_case",
         {{"id", a}, {"dead_letter_id", 5}, {"trace_id", 7}},
         {{"dead_letter_id", 5}, {"trace_id", 7}},
         true},
        {"null clears the trace only",
         "link_case",
         {{"id", a}, {"trace_id", nullptr}},
         {{"dead_letter_id", 5}, {"trace_id", nullptr}},
         true},
        {"zero is no id",
         "link_case",
         {{"id", a}, {"dead_letter_id", 0}},
         refused(422, "ids are positive numbers (null clears the link)")},
        {"a negative id neither",
         "link_case",
         {{"id", a}, {"trace_id", -3}},
         refused(422, "ids are positive numbers (null clears the link)")},
        {"null clears the dead letter",
         "link_case",
         {{"id", a}, {"dead_letter_id", nullptr}},
         {{"dead_letter_id", nullptr}, {"trace_id", nullptr}},
         true},
        {"a comment", "comment_case", {{"id", a}, {"text", "asked the bank"}}, {{"comments", 1}}, true},
        {"a comment needs its text",
         "comment_case",
         {{"id", a}},
         {{"ok", false},
          {"error", "invalid arguments for `comment_case`: missing field `text`. See the tool's input schema."}}},
        {"ignoring without a reason",
         "set_case_status",
         {{"id", a}, {"status", "ignored"}},
         refused(422, "ignoring needs a comment (the reason)")},
        {"a write-off without a reason",
         "set_case_status",
         {{"id", a}, {"status", "resolved"}, {"resolution", "written_off"}},
         refused(422, "a write-off needs a comment (the reason)")},
        {"resolved as matched, by the caller",
         "set_case_status",
         {{"id", a}, {"status", "resolved"}, {"resolution", "matched"}},
         {{"status", "resolved"}, {"resolution", "matched"}, {"resolved_by", "ada"}},
         true},
        {"a resolved case is not assigned",
         "assign_case",
         {{"id", a}, {"assignee", "bob"}},
         refused(422, "the case is resolved: reopen it before assigning")},
        {"get_case with the id as text",
         "get_case",
         {{"id", "12"}},
         {{"ok", false},
          {"error",
           "invalid arguments for `get_case`: invalid type: string \"12\", expected i64. See the tool's input "
           "schema."}}},
        {"get_case of no case", "get_case", {{"id", 999999}}, refused(404, "no such case")},
        {"a status word the list does not know",
         "list_cases",
         {{"status", "later"}},
         refused(400, "status 'later' is not one of open, investigating, resolved, ignored, active or all")},
        {"the summary checks the word too",
         "case_summary",
         {{"status", "later"}},
         refused(400, "status 'later' is not one of open, investigating, resolved, ignored, active or all")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + ": " + c.tool + " " + c.arguments.dump());
        const ToolOutcome out = tool(c.tool, c.arguments);
        // Stops the test at the first wrong outcome, because the later rows build on what this one
        // left.
        ASSERT_EQ(out.is_error, !c.ok) << out.value;
        if (!c.ok) {
            EXPECT_EQ(out.value, c.expected);
            continue;
        }
        EXPECT_EQ(out.value.at("ok"), true);
        EXPECT_EQ(out.value.at("case").at("id"), a);
        // A case has more members than a row names, so on success only those named are compared.
        for (const auto& member : c.expected.items())
            EXPECT_EQ(out.value.at("case").at(member.key()), member.value()) << member.key();
    }
    // Refusals wrote nothing; each change is one history entry in the caller's name.
    const ToolOutcome detail = tool("get_case", {{"id", a}});
    ASSERT_FALSE(detail.is_error) << detail.value;
    const json& events = detail.value.at("events");
    // Eight is the creation plus the seven rows that succeed: assigned, back to the pool, both
    // links set, trace cleared, dead letter cleared, comment, resolved. A refusal that wrote an
    // entry would raise the count.
    ASSERT_EQ(events.size(), 8u) << events;
    EXPECT_EQ(events[0].at("action"), "created");
    EXPECT_EQ(events[0].at("actor"), "system");
    // Starts at 1 because entry 0 is the creation by the system.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].at("actor"), "ada") << events[i];
    EXPECT_EQ(detail.value.at("comments").at(0).at("body"), "asked the bank");
    EXPECT_EQ(detail.value.at("comments").at(0).at("actor"), "ada");
    // Case B was never named, so it must still be unassigned.
    EXPECT_EQ(stored_case("B").at("assignee"), nullptr);
}

// A change through a tool leaves the audit row the route leaves: what an
// assignment or a status change set, the bulk action and its counts.
TEST_F(CaseTools, ChangesAreAuditedAsTheRoutesAuditThem) {
    const auto a = ids_.at("A");
    const auto b = ids_.at("B");
    struct Case {
        const char* tool;
        json arguments;
        json detail;
    };
    // The assignment has to come before the resolution, as a resolved case refuses an assignee.
    // The bulk row uses the other case.
    const Case cases[] = {
        {"assign_case", {{"id", a}, {"assignee", "bo"}}, {{"assignee", "bo"}}},
        {"set_case_status",
         {{"id", a}, {"status", "resolved"}, {"resolution", "matched"}},
         {{"status", "resolved"}, {"resolution", "matched"}}},
        {"bulk_update_cases",
         {{"ids", {b}}, {"action", "comment"}, {"comment", "seen"}},
         {{"action", "comment"}, {"matched", 1}, {"updated", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const ToolOutcome out = tool(c.tool, c.arguments);
        ASSERT_FALSE(out.is_error) << out.value.dump();
        // Read right after the call, because the next `tool` call replaces the note.
        const json detail = last_audit_->take().first;
        // The null default lets a missing key show up as a plain mismatch under its name, where
        // `at` would throw. Members the row does not list are not checked.
        for (const auto& [key, value] : c.detail.items()) EXPECT_EQ(detail.value(key, json()), value) << key;
    }
}

TEST_F(CaseTools, TheListAndSummaryPassTheQueryOn) {
    const ToolOutcome active = tool("list_cases");
    ASSERT_FALSE(active.is_error) << active.value;
    // The service's own answer is the expected value, so the test checks that the tool passes the
    // query on and returns the body unchanged.
    EXPECT_EQ(active.value, routes::CasesApi::list(state_, {}).body);
    EXPECT_EQ(active.value.at("total"), 3);
    // A limit and an offset of 1 pick the second of the three cases by amount. If the limit were
    // lost the page would hold more than one item, and without the offset it would start at the
    // first.
    const ToolOutcome page = tool("list_cases", {{"status", "all"}, {"sort", "amount"}, {"limit", 1}, {"offset", 1}});
    ASSERT_FALSE(page.is_error) << page.value;
    ASSERT_EQ(page.value.at("items").size(), 1u);
    EXPECT_EQ(page.value,
              routes::CasesApi::list(state_, {.status = "all", .sort = "amount", .limit = 1, .offset = 1}).body);
    // Two arguments at once, compared with the service's summary for the same ledger and status.
    const ToolOutcome summary = tool("case_summary", {{"ledger", "doku-vs-netsuite"}, {"status", "resolved"}});
    ASSERT_FALSE(summary.is_error) << summary.value;
    EXPECT_EQ(summary.value,
              routes::CasesApi::summary(state_, {.status = "resolved", .ledger = "doku-vs-netsuite"}).body);
}

TEST_F(CaseTools, BulkUpdateSelectsAsTheArgumentsSay) {
    const auto a = ids_.at("A");
    const auto b = ids_.at("B");
    const auto c = ids_.at("C");
    // Resolving A leaves B and C as the active cases, which the filter row below counts on, and
    // gives the bulk assignment a case it must refuse.
    ASSERT_FALSE(tool("set_case_status", {{"id", a}, {"status", "resolved"}, {"resolution", "matched"}}).is_error);
    const auto result = [](std::int64_t matched, std::int64_t updated, json failed = json::array()) {
        // Read before the next line moves `failed` away. A moved-from JSON value is null and
        // counts as empty, so reading it later would give true even with failures.
        const bool ok = failed.empty();
        return json{{"failed", std::move(failed)}, {"matched", matched}, {"ok", ok}, {"updated", updated}};
    };
    // One over the limit of 500. The same id repeated is enough, so the limit counts the entries
    // sent and not the distinct cases.
    const std::vector<std::int64_t> too_many(501, b);
    struct Case {
        std::string what;
        json arguments;
        json expected;
        // Whether the tool's outcome is a success, which is not the `ok` inside the value: when
        // some cases fail, the outcome is a success whose value has `ok` false.
        bool ok;
    };
    // Rows run in order on the same three cases. Listed ids win over the filter: with the status
    // all the filter would match three, yet one is matched. The 600 ids with an unknown action are
    // refused for the action, so that is checked before the size. For the ids A, C, C three are
    // matched and one is updated: A is resolved, the first C gets lee, and the second C finds the
    // assignee unchanged.
    const std::vector<Case> cases = {
        {"no ids, no filter",
         {{"action", "comment"}, {"comment", "x"}},
         refused(422, "name `ids` or a `filter` (or send confirm_all: true for every active case)"),
         false},
        {"confirm_all is not the tool's to send",
         {{"confirm_all", true}, {"action", "comment"}, {"comment", "x"}},
         refused(422, "name `ids` or a `filter` (or send confirm_all: true for every active case)"),
         false},
        {"an empty list drops the filter",
         {{"ids", json::array()}, {"filter", json::object()}, {"action", "comment"}, {"comment", "x"}},
         result(0, 0),
         true},
        {"listed ids drop the filter",
         {{"ids", json::array({b})}, {"filter", {{"status", "all"}}}, {"action", "assign"}, {"assignee", "kim"}},
         result(1, 1),
         true},
        {"an empty filter takes the active cases",
         {{"filter", json::object()}, {"action", "comment"}, {"comment", "seen"}},
         result(2, 2),
         true},
        {"a filter word out of its list",
         {{"filter", {{"kind", "lost"}}}, {"action", "comment"}, {"comment", "x"}},
         refused(400, "kind 'lost' is not one of missing_left, missing_right, amount_mismatch"),
         false},
        {"an unknown action before the limit",
         {{"ids", std::vector<std::int64_t>(600, b)}, {"action", "close"}},
         refused(422, "action 'close' is not assign, comment or status"),
         false},
        {"501 ids",
         {{"ids", too_many}, {"action", "comment"}, {"comment", "x"}},
         refused(422, "at most 500 cases per bulk action"),
         false},
        {"a closed case and a repeated id fail alone",
         {{"ids", json::array({a, c, c})}, {"action", "assign"}, {"assignee", "lee"}},
         result(3, 1,
                {{{"error", "the case is resolved: reopen it before assigning"}, {"id", a}},
                 {{"error", "the assignee is unchanged"}, {"id", c}}}),
         true},
        {"no action",
         {{"ids", json::array({b})}},
         {{"ok", false},
          {"error", "invalid arguments for `bulk_update_cases`: missing field `action`. See the tool's input schema."}},
         false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const ToolOutcome out = tool("bulk_update_cases", row.arguments);
        EXPECT_EQ(out.is_error, !row.ok);
        EXPECT_EQ(out.value, row.expected);
    }
    // A was resolved at the start, so the bulk assignment to lee passed it by.
    EXPECT_EQ(stored_case("A").at("assignee"), nullptr);
    // From the row with a listed id; the later assignment to lee named A and C only.
    EXPECT_EQ(stored_case("B").at("assignee"), "kim");
    EXPECT_EQ(stored_case("C").at("assignee"), "lee");
    // One comment each from the filtered run; the refused runs added none.
    EXPECT_EQ(stored_case("A").at("comments"), 0);
    // If the repeated-id or over-limit rows had commented before being refused, this count would
    // be higher.
    EXPECT_EQ(stored_case("B").at("comments"), 1);
    EXPECT_EQ(stored_case("C").at("comments"), 1);
    // After the report's own entry, every one names the caller.
    const json events = tool("get_case", {{"id", c}}).value.at("events");
    // Three entries for C: its creation, the comment from the empty filter and the assignment to
    // lee. The repeated C failed as unchanged and left no entry.
    ASSERT_EQ(events.size(), 3u) << events;
    EXPECT_EQ(events[0].at("actor"), "system");
    EXPECT_EQ(events[1].at("actor"), "ada");
    EXPECT_EQ(events[2].at("actor"), "ada");
}

TEST_F(CaseTools, AViewersChangeIsRefusedAsTheRouteRefusesIt) {
    const auto a = ids_.at("A");
    // The whole answer is kept, history included, so the comparison at the end would notice an
    // added event as well as a changed member.
    const json before = tool("get_case", {{"id", a}}).value;
    const auto route = call(bhttp::verb::post, "/api/cases/" + std::to_string(a) + "/comment",
                            R"({"text":"from a viewer"})", token_for("vera", iam::Role::Viewer));
    ASSERT_EQ(route.result_int(), 403) << route.body();
    // The route names the role it wants; the tool's refusal below must name the same one.
    EXPECT_EQ(json::parse(route.body()).at("required_role"), "operator");

    // Goes through `call_tool`, where the role check stands. The `tool` helper is no use here: as
    // the approvals test shows, it takes a viewer's call on to the handler.
    ToolCallRequest request;
    request.name = "comment_case";
    request.arguments = args_of({{"id", a}, {"text", "from a viewer"}});
    request.caller = person("vera", iam::Role::Viewer);
    ToolCallEnv env;
    env.shared = std::make_shared<const ToolShared>(ToolShared{state_, blocking_.get_executor()});
    boost::asio::io_context io;
    json result;
    // The handler runs when the coroutine ends, with a null exception pointer if nothing was
    // thrown. A failed ASSERT_FALSE leaves only this lambda, and `result` then stays null.
    boost::asio::co_spawn(io, call_tool(std::move(request), env), [&](std::exception_ptr e, json r) {
        ASSERT_FALSE(e);
        result = std::move(r);
    });
    // Returns once the spawned coroutine has finished, so `result` is filled in before the checks
    // below read it.
    io.run();
    EXPECT_EQ(result.at("isError"), true);
    // The tool's answer travels as JSON text inside the first content item, so it is parsed again
    // before it is compared.
    EXPECT_EQ(json::parse(result.at("content").at(0).at("text").get<std::string>()),
              (json{{"ok", false},
                    {"error", "`comment_case` requires the operator role (you are viewer)"},
                    {"required_role", "operator"}}));
    // Read as the default operator, like `before`, so a difference could only come from the
    // viewer's two attempts.
    EXPECT_EQ(tool("get_case", {{"id", a}}).value, before);
    // Checked on the earlier answer: with the equality above it shows that the case has no comment
    // after the attempts either.
    EXPECT_EQ(before.at("case").at("comments"), 0);
}

}  // namespace
}  // namespace kelm::api::mcp
