// The app runtime routes through the real router and server, over a real
// engine whose routes answer, fail, ask for a retry, run long or end in a
// full push sink: the check order, the flow outcomes and the audit details.
#include "api/routes/apps_runtime.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "apps/records/app_record_store.hpp"
#include "apps/store/apps_store_test_support.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::testing {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using nlohmann::json;
using pipeline::executor::testing::fail_with;
using pipeline::executor::testing::PipelineBuilder;
using pipeline::executor::testing::retry_with;

// Answers with the record it got plus `total`, as a transform does.
pipeline::executor::testing::Behaviour totals() {
    namespace rec = pipeline::records;
    // A record without `qty` counts as 0, so its total is 0. The test bodies send 4 or 2 and
    // expect 8 or 4 back, which shows that the input reached the flow.
    return [](rec::Frame f, rec::StepContext&) -> boost::asio::awaitable<rec::NodeOutcome> {
        auto& value = f.value.edit();
        value["total"] = value.value("qty", 0) * 2;
        std::vector<rec::Frame> out;
        out.push_back(std::move(f));
        co_return rec::outcome::Continue{std::move(out)};
    };
}

// Holds each record until the test opens it: a flow still running when the
// app's wait ends, without a race against the clock.
struct Gate {
    // Guards `open` and `waiting`: the flows add to the list from the engine's side while the
    // test's thread releases them.
    std::mutex mu;
    // Never goes back to false, so a record that arrives after the release passes straight
    // through.
    bool open = false;
    // Shared ownership: the waiting coroutine holds its timer too, so clearing the list can't
    // destroy a timer that is still being waited on.
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting;

    void release() {
        std::lock_guard lock(mu);
        open = true;
        // Nothing kept here: a timer must go before the engine's runtime does.
        for (auto& timer : waiting) {
            // Taken before the post because the lambda's capture moves `timer` away, and the order
            // in which call arguments are evaluated is not fixed.
            auto on = timer->get_executor();
            // A timer must not be used from two threads at once, so the cancel runs on the timer's
            // own executor instead of here. A coroutine lists its timer before it starts to wait,
            // and a cancel ahead of the wait would wake nothing; this relies on that executor
            // running one handler at a time.
            boost::asio::post(on, [timer = std::move(timer)] { timer->cancel(); });
        }
        // The entries were moved from and are empty by now. Clearing them means a second release
        // has nothing to cancel.
        waiting.clear();
    }
};

// The closure holds a share of the gate, so the gate lives as long as the behaviour does. The
// coroutine reads `gate` through the closure, which therefore has to outlive each run.
pipeline::executor::testing::Behaviour held(std::shared_ptr<Gate> gate) {
    namespace rec = pipeline::records;
    return [gate](rec::Frame f, rec::StepContext&) -> boost::asio::awaitable<rec::NodeOutcome> {
        // An expiry at the end of time never comes, so a cancel is what ends the wait.
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                 std::chrono::steady_clock::time_point::max());
        bool wait = false;
        {
            std::lock_guard lock(gate->mu);
            // The check and the listing share one lock. If they were separate, a release in
            // between would miss this timer and the record would wait for good.
            if (!gate->open) {
                gate->waiting.push_back(timer);
                wait = true;
            }
        }
        boost::system::error_code ec;
        // A cancelled wait ends with an error, which `redirect_error` puts in `ec` instead of
        // throwing. Being cancelled is the normal way out here, so `ec` is not looked at. The lock
        // above has ended by now, as a mutex must not be held across a suspension.
        if (wait) co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        std::vector<rec::Frame> out;
        out.push_back(std::move(f));
        co_return rec::outcome::Continue{std::move(out)};
    };
}

// Roles and waits are chosen for the tests below. The page's one component reads `ops`, which a
// viewer may not; `slow` and `slow_rows` wait 0 ms on a flow that is held; `nothing` names a flow
// that SetUp does not install; and `chain` has its held step in the middle. The action `calc`
// names no flow and runs the one called like itself.
const char* kApp = R"({"id": "fin", "slug": "finance", "title": "Finance",
  "collections": {"notes": {"schema": {"type": "object", "properties": {"title": {"type": "string"}}}}},
  "sources": {"notes": {"type": "collection", "collection": "notes"},
              "ops": {"type": "lookup", "table": "t", "roles": ["operator"]},
              "calc": {"type": "flow", "flow": "calc", "params": {"qty": "${input.qty}"}},
              "slow_rows": {"type": "flow", "flow": "slow", "wait_ms": 0}},
  "actions": {
    "calc": {"type": "flow", "success": "Calculated."},
    "broken": {"type": "flow", "flow": "broken"},
    "busy": {"type": "flow", "flow": "busy"},
    "slow": {"type": "flow", "flow": "slow", "wait_ms": 0},
    "full": {"type": "flow", "flow": "full"},
    "nothing": {"type": "flow", "flow": "nothing"},
    "note": {"type": "collection_create", "collection": "notes"},
    "admin_only": {"type": "collection_create", "collection": "notes", "roles": ["admin"]},
    "chain": {"type": "sequence", "steps": ["note", "slow", "note"], "success": "Queued ${input.title}."}
  },
  "pages": [{"id": "home", "components": [{"type": "table", "source": "ops"}]}]})";

// Puts three apps in the process-wide store and five small pipelines in the engine, then lets the
// tests send requests as a viewer, an operator or an editor. The tests look at the reply and at
// the newest `app.action` audit row.
class AppRuntimeRoutes : public FlowOverHttp {
protected:
    void SetUp() override {
        FlowOverHttp::SetUp();
        state_->blocking = pool_.get_executor();
        // A fresh record store for each test: FlowSourceAndSequence expects exactly one note in
        // total, so notes left by another test would break it.
        apps::records::app_record_store_slot().replace(apps::records::AppRecordStore::open_in_memory().value());
        store_ = apps::AppsFile::memory();
        apps::AppsFile::shared_slot().replace(store_);
        apps::AppsFile::Doc doc;
        // The three entries cover the ways to choose a copy: published with a draft ahead of it,
        // never published, and published but closed to anyone below admin.
        doc.apps["fin"] = entry("fin", "finance", J(kApp), true);
        doc.apps["draft-only"] = entry("draft-only", "draft-only", J(R"({"id": "draft-only"})"), false);
        doc.apps["admins"] = entry("admins", "admins", J(R"({"id": "admins", "roles": ["admin"]})"), true);
        ASSERT_TRUE(store_->save(store_->lock_writer(), std::move(doc)));

        PipelineBuilder calc, broken, busy, waits, full;
        calc.node("calc", totals());
        broken.node("check", fail_with("amount must be positive"));
        busy.node("call", retry_with("upstream busy"));
        waits.node("nap", held(gate_));
        full.node("calc", totals());
        // The push sink is put into the compiled pipeline's own node list, after the build and
        // before `install` gets the builder. It gives `full` a sink that can refuse, which the
        // otherwise equal `calc` does not have.
        std::const_pointer_cast<pipeline::executor::CompiledPipeline>(full.build())
            ->input.nodes.emplace_back(pipeline::nodes::SinkNodeSpec{"out", {"push"}, std::nullopt});
        // The keys use the app's id `fin`, while most requests name it by its slug `finance`, so a
        // route that built the key from the path segment would find no flow.
        install({{"app:fin/calc", calc},
                 {"app:fin/broken", broken},
                 {"app:fin/busy", busy},
                 {"app:fin/slow", waits},
                 {"app:fin/full", full}});
        // Makes the push sink count as full for the whole test, which touches just the pipeline
        // that has such a sink. The expected `Retry-After` is 5 seconds all the same, not the 20
        // set here.
        gauges_->push_retry_ms = 20000;
        viewer_ = token_for("vic", iam::Role::Viewer);
        operator_ = token_for("oli", iam::Role::Operator);
        editor_ = token_for("eda", iam::Role::Editor);
    }
    // The gate opens first, while the engine can still run the posted cancels and let held flows
    // finish. The shared store is swapped last, after the base has torn down, so that the next
    // test does not inherit these apps.
    void TearDown() override {
        gate_->release();
        FlowOverHttp::TearDown();
        apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
    }
    // The draft has revision 3 and the published copy 2 although their content is equal, so the
    // revision in a reply tells which copy was served.
    static apps::AppEntry entry(std::string id, std::string slug, json definition, bool published) {
        apps::AppEntry e;
        e.id = std::move(id);
        e.slug = std::move(slug);
        // Copied here because the definition is moved into `published` further down; the other way
        // round the draft would be left empty.
        e.draft = definition;
        e.rev = 3;
        if (published) {
            e.published = std::move(definition);
            e.published_rev = 2;
        }
        return e;
    }
    static json J(const char* text) { return json::parse(text); }

    struct Answer {
        int status = 0;
        json body;
        std::string retry_after;
    };
    Answer post(const std::string& target, const std::string& body, const std::string& token) {
        auto res = call(bhttp::verb::post, target, body, token);
        // Parsed without exceptions: a body that is not JSON becomes a discarded value, and the
        // test fails on its comparison instead of being aborted by a throw.
        Answer a{static_cast<int>(res.result_int()), json::parse(res.body(), nullptr, false), ""};
        if (auto it = res.find("Retry-After"); it != res.end()) a.retry_after = std::string(it->value());
        return a;
    }
    Answer get(const std::string& target, const std::string& token) {
        auto res = call(bhttp::verb::get, target, "", token);
        return Answer{static_cast<int>(res.result_int()), json::parse(res.body(), nullptr, false), ""};
    }
    // The default input has `qty` 4, so `calc` answers a total of 8. Cases about the outcome
    // rather than the role keep the default token.
    Answer act(const std::string& action, const std::string& body = R"({"input": {"qty": 4}})",
               const std::string& token = kToken) {
        return post("/api/apps/finance/actions/" + action, body, token);
    }
    json last_action_detail() {
        iam::AuditFilter filter;
        filter.action = "app.action";
        auto rows = stores_.audit->query(filter);
        EXPECT_TRUE(rows);
        // The front row is taken as the newest, so this must be read right after the request it
        // belongs to. Without a row the result is null, and comparisons on it fail.
        if (!rows || rows->empty()) return nullptr;
        return rows->front().value("detail", json());
    }

    const std::string& token_of(iam::Role role) const {
        // Any role other than viewer or operator gets the editor's token, admin included.
        return role == iam::Role::Viewer ? viewer_ : role == iam::Role::Operator ? operator_ : editor_;
    }

    // Made with the fixture, since SetUp already hands it to the `nap` step. Each test has its own
    // gate, closed at the start.
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::shared_ptr<apps::AppsFile> store_;
    std::string viewer_, operator_, editor_;
};

// One request per refusal, in the order the routes check.
TEST_F(AppRuntimeRoutes, CheckOrder) {
    // A null `error` means that the exact text is not compared, just the status.
    struct Case {
        const char* target;
        const char* body;
        iam::Role role;
        int status;
        const char* error;
    };
    // Many rows carry two faults, and the status shows which is found first. `{"input": [1]}`
    // gives 404 for an unknown action, 403 for a viewer on `calc`, and 422 once an operator passes
    // the role check. An unreadable body or a malformed `sort` gives 400 even to a viewer without
    // the role, so reading the body comes before both.
    const Case cases[] = {
        {"/api/apps/nope/actions/calc", "{}", iam::Role::Viewer, 404, "no app 'nope'"},
        {"/api/apps/draft-only/actions/x?draft=true", "{}", iam::Role::Viewer, 403,
         "the draft of an app needs the editor role"},
        {"/api/apps/draft-only/actions/x", "{}", iam::Role::Editor, 404,
         "the app 'draft-only' is not published"},
        {"/api/apps/admins/actions/x", "{}", iam::Role::Editor, 403, "the app 'admins' needs the admin role"},
        {"/api/apps/finance/actions/calc", "[", iam::Role::Viewer, 400, nullptr},
        {"/api/apps/finance/actions/none", R"({"input": [1]})", iam::Role::Viewer, 404, "no action 'none'"},
        {"/api/apps/finance/actions/calc", R"({"input": [1]})", iam::Role::Viewer, 403,
         "action 'calc' needs the operator role"},
        {"/api/apps/finance/actions/calc", R"({"input": [1]})", iam::Role::Operator, 422,
         "`input` must be an object"},
        {"/api/apps/finance/data/none", "{}", iam::Role::Viewer, 404, "no source 'none'"},
        {"/api/apps/finance/data/ops", "{}", iam::Role::Viewer, 403, "source 'ops' needs the operator role"},
        {"/api/apps/finance/data/ops", R"({"sort": {"dir": "asc"}})", iam::Role::Viewer, 400, nullptr},
        {"/api/apps/finance/data/notes?draft=maybe", "{}", iam::Role::Editor, 400, nullptr},
    };
    for (const auto& c : cases) {
        const Answer a = post(c.target, c.body, token_of(c.role));
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
        if (c.error != nullptr) {
            EXPECT_EQ(a.body["error"], c.error) << c.target;
        } else if (a.status == 400 && a.body.is_object() && a.body.contains("error") && c.body[0] != '{') {
            // Reached by the `[` row alone. The other 400 rows have bodies that start with a
            // brace, and their message is left open.
            EXPECT_TRUE(a.body["error"].get<std::string>().starts_with("invalid request body: ")) << a.body;
        }
    }
    // The runtime view refuses a draft as the actions do. Its reply also names the needed role and
    // the caller's own.
    const Answer draft = get("/api/apps/draft-only/runtime?draft=true", viewer_);
    EXPECT_EQ(draft.status, 403);
    EXPECT_EQ(draft.body["required_role"], "editor");
    EXPECT_EQ(draft.body["role"], "viewer");
}

TEST_F(AppRuntimeRoutes, RuntimeViewForEachRole) {
    const Answer viewer = get("/api/apps/finance/runtime", viewer_);
    ASSERT_EQ(viewer.status, 200) << viewer.body;
    // Revision 2 is the published copy; the editor's request with `draft=true` below gets 3.
    EXPECT_EQ(viewer.body["rev"], 2);
    EXPECT_EQ(viewer.body["draft"], false);
    EXPECT_EQ(viewer.body["user"], J(R"({"email": null, "name": "vic", "role": "viewer"})"));
    // The table reads `ops`, which needs an operator, so it is left out for the viewer while its
    // page stays. Actions are treated differently: `calc` is still listed, marked as not allowed.
    EXPECT_EQ(viewer.body["app"]["pages"][0]["components"], json::array());
    EXPECT_EQ(viewer.body["app"]["actions"]["calc"]["allowed"], false);
    const Answer by_id = get("/api/apps/fin/runtime?draft=true", editor_);
    ASSERT_EQ(by_id.status, 200);
    EXPECT_EQ(by_id.body["rev"], 3);
    EXPECT_EQ(by_id.body["app"]["pages"][0]["components"].size(), 1u);
    // Being an editor does not switch to the draft by itself; without `draft=true` an unpublished
    // app is not found.
    EXPECT_EQ(get("/api/apps/draft-only/runtime", editor_).status, 404);
}

TEST_F(AppRuntimeRoutes, FlowOutcomes) {
    // The input brings an `_app` of its own that claims the admin role, to prove that the server
    // overwrites it.
    const Answer done = act("calc", R"({"input": {"qty": 4, "_app": {"user": {"role": "admin"}}}})", operator_);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body["result"], "done");
    EXPECT_EQ(done.body["message"], "Calculated.");
    EXPECT_EQ(done.body["record"]["total"], 8);
    // The server's `_app`, never the sent one.
    EXPECT_EQ(done.body["record"]["_app"]["user"]["role"], "operator");
    EXPECT_EQ(done.body["record"]["_app"]["user"]["name"], "oli");
    EXPECT_EQ(done.body["record"]["_app"]["action"], "calc");
    EXPECT_TRUE(done.body["invocation_id"].is_number_unsigned());
    const json detail = last_action_detail();
    EXPECT_EQ(detail["app"], "fin");
    EXPECT_EQ(detail["action"], "calc");
    EXPECT_EQ(detail["type"], "flow");
    EXPECT_EQ(detail["flow_result"], "done");
    EXPECT_EQ(detail["invocation_id"], done.body["invocation_id"]);
    // The audit row says what ran and how it ended, but input values must not show up in it.
    EXPECT_FALSE(detail.contains("qty"));

    struct Case {
        const char* action;
        int status;
        const char* result;
        const char* error;
    };
    const Case cases[] = {
        {"broken", 422, "failed", "check: amount must be positive"},
        {"busy", 503, "retry", "call: upstream busy"},
        {"nothing", 404, nullptr,
         "no flow is deployed for `app:fin/nothing`: an editor adds a source node with `match: app:fin/nothing` and "
         "deploys it"},
        {"full", 503, nullptr, "not accepting requests right now: sink 'push' is full; try again shortly"},
    };
    // After each failure the audit row has to hold the same error text as the reply.
    for (const auto& c : cases) {
        const Answer a = act(c.action);
        EXPECT_EQ(a.status, c.status) << c.action << a.body;
        EXPECT_EQ(a.body["ok"], false);
        EXPECT_EQ(a.body["error"], c.error) << c.action;
        if (c.result != nullptr) EXPECT_EQ(a.body["result"], c.result) << c.action;
        if (c.status == 503) EXPECT_EQ(a.retry_after, "5") << c.action;
        EXPECT_EQ(last_action_detail()["error"], c.error) << c.action;
    }
    // Refused before anything was submitted.
    EXPECT_FALSE(last_action_detail().contains("invocation_id"));

    // With the gate closed and a wait of 0 ms the flow can't finish in time. That is no failure:
    // the reply is 202 and carries an invocation id.
    const Answer pending = act("slow");
    EXPECT_EQ(pending.status, 202) << pending.body;
    EXPECT_EQ(pending.body["result"], "pending");
    EXPECT_EQ(pending.body["message"], "The request was accepted and is still running.");
    EXPECT_TRUE(pending.body["invocation_id"].is_number_unsigned());
}

TEST_F(AppRuntimeRoutes, FlowSourceAndSequence) {
    // The source's `params` map `${input.qty}` to `qty`, so 2 becomes a total of 4. The record
    // holds no rows, and the reply still has an empty list for them.
    const Answer rows = post("/api/apps/finance/data/calc", R"({"input": {"qty": 2}})", operator_);
    ASSERT_EQ(rows.status, 200) << rows.body;
    EXPECT_EQ(rows.body["record"]["total"], 4);
    EXPECT_EQ(rows.body["rows"], json::array());
    const Answer slow_rows = post("/api/apps/finance/data/slow_rows", "", operator_);
    EXPECT_EQ(slow_rows.status, 202);
    // Compared as a whole: unlike a pending action, a pending source has `ok` false, an error text
    // and no invocation id.
    EXPECT_EQ(slow_rows.body, J(R"({"ok": false, "result": "pending", "error": "the flow is still running"})"));

    // The first `note` stores a record, `slow` is still pending when its wait ends, and the
    // sequence stops there. The reply is pending, yet uses the sequence's own success text with
    // the title filled in.
    const Answer chain = act("chain", R"({"input": {"title": "T"}})", operator_);
    EXPECT_EQ(chain.status, 202) << chain.body;
    EXPECT_EQ(chain.body["result"], "pending");
    EXPECT_EQ(chain.body["message"], "Queued T.");
    // The audit lists the three steps as defined, including the last one, which did not run.
    EXPECT_EQ(last_action_detail()["steps"], J(R"(["note", "slow", "note"])"));
    const Answer notes = post("/api/apps/finance/data/notes", "", viewer_);
    ASSERT_EQ(notes.status, 200);
    EXPECT_EQ(notes.body["total"], 1);  // the step after the pending one never ran
    EXPECT_EQ(notes.body["rows"][0]["_created_by"], "oli");
}

}  // namespace
}  // namespace kelm::api::testing
