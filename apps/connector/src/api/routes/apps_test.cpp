// The app definition routes through the real router and HTTP server on a
// loopback socket, over a real engine, with a fresh `apps.json` in the
// process-wide app store for every test.
#include "api/routes/apps.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "apps/store/apps_store_test_support.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::routes {
namespace {

namespace bhttp = boost::beast::http;
using apps::testing::valid_app;
using nlohmann::json;

// `text` keeps the raw reply beside the parsed one, for exact comparisons and for failure
// messages. `body` is a discarded value when the reply is not JSON.
struct Answer {
    int status = 0;
    json body;
    std::string text;
};

// Each test gets its own data directory and store. The tests change apps through HTTP, then check
// the reply against the store, the file on disk and the audit log.
class AppRoutes : public testing::EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        auto store = apps::AppsFile::load(dir_.path());
        ASSERT_TRUE(store) << store.error();
        store_ = *store;
        // Swapped in before `start()`, so the server does not answer a request from the store that
        // was there before.
        apps::AppsFile::shared_slot().replace(store_);
        start();
    }
    // The purge hook and the store slot outlive a test, so both are reset here, after the base has
    // torn down. One test's hook refers to a local variable of that test and must not be called by
    // a later one.
    void TearDown() override {
        EngineOverHttp::TearDown();
        AppsApi::set_record_purge({});
        apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
    }
    Answer ask(bhttp::verb verb, const std::string& target, const json& body = nullptr,
               const std::string& token = testing::kToken) {
        // A null body is sent as an empty one, not as the text `null`; requests such as publish or
        // delete rely on that.
        auto res = call(verb, target, body.is_null() ? std::string() : body.dump(), token);
        Answer a{static_cast<int>(res.result_int()), json(), res.body()};
        a.body = json::parse(a.text, nullptr, false);
        return a;
    }
    // `query` is appended as it is, so it has to bring its own question mark.
    Answer put(const std::string& id, const json& body, const std::string& query = "") {
        return ask(bhttp::verb::put, "/api/apps/" + id + query, body);
    }
    std::vector<json> audit_rows(const std::string& action) {
        iam::AuditFilter filter;
        filter.action = action;
        auto rows = stores_.audit->query(filter);
        // The streamed part is evaluated on failure alone, so `error()` is not called on a result
        // that holds rows.
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<json>{};
    }
    json last_detail(const std::string& action) {
        const auto rows = audit_rows(action);
        if (rows.empty()) return nullptr;
        // The first row counts as the newest. Call this straight after the request in question, as
        // a later one with the same action hides it.
        return rows.front().value("detail", json());
    }

    apps::testing::DataDir dir_;
    // The same object that the slot holds, so a test can see what a request stored without going
    // through a route.
    std::shared_ptr<apps::AppsFile> store_;
};

// Every route on one app, in the order an editor uses them: what each
// answers and what it changes.
TEST_F(AppRoutes, EachRouteChangesTheEntryAsItsRowSays) {
    const json v1 = valid_app("demo", "One");
    const json v2 = valid_app("demo", "Two");

    Answer a = put("demo", v1);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["ok"], true);
    // Counting starts at 1 for the first save, and a `published_rev` of 0 means that the app was
    // never published.
    EXPECT_EQ(a.body["app"]["rev"], 1);
    EXPECT_EQ(a.body["app"]["published_rev"], 0);
    EXPECT_TRUE(a.body["app"]["published"].is_null());
    EXPECT_EQ(a.body["warnings"], json::array());
    EXPECT_EQ(last_detail("app.upsert")["rev"], 1);
    // A copy, since `a` is overwritten by the next request.
    const auto first_updated = a.body["app"]["updated_at"];

    // Equal with its members reordered: the same revision, also in the audit.
    a = put("demo", json::parse(R"({"pages":[{"components":[],"title":"Home","id":"home"}],"title":"One"})"));
    // This body has no `id` either. It still equals the stored draft, so the path's id is filled
    // in before the two are compared.
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["app"]["rev"], 1);
    EXPECT_EQ(a.body["app"]["updated_at"], first_updated);
    EXPECT_EQ(last_detail("app.upsert")["rev"], 1);

    a = ask(bhttp::verb::post, "/api/apps/demo/publish");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["app"]["published"], v1);
    EXPECT_EQ(a.body["app"]["published_rev"], 1);
    EXPECT_EQ(last_detail("app.publish"), (json{{"published_rev", 1}, {"rev", 1}}));

    // Publishing again keeps the revision.
    a = ask(bhttp::verb::post, "/api/apps/demo/publish");
    EXPECT_EQ(a.body["app"]["published_rev"], 1);
    EXPECT_FALSE(a.body["app"]["published_at"].is_null());

    // `if_rev=1` matches the stored revision, so the save goes through and makes revision 2. The
    // published copy stays at the first version until the next publish.
    a = put("demo", v2, "?if_rev=1");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["app"]["rev"], 2);
    EXPECT_EQ(a.body["app"]["published"], v1);

    a = ask(bhttp::verb::post, "/api/apps/demo/revert");
    ASSERT_EQ(a.status, 200) << a.text;
    // Rebuilds the reply from its own `app` to show that it has `ok` and `app` and nothing else,
    // in particular no `warnings`.
    EXPECT_EQ(a.body.dump(), json({{"ok", true}, {"app", a.body["app"]}}).dump());
    EXPECT_EQ(a.body["app"]["draft"], v1);
    // A revert is a new revision, not a step back: the content of revision 1 returns as revision
    // 3. The second revert finds the draft equal to the published copy and leaves the number
    // alone.
    EXPECT_EQ(a.body["app"]["rev"], 3);
    a = ask(bhttp::verb::post, "/api/apps/demo/revert");
    EXPECT_EQ(a.body["app"]["rev"], 3);

    a = ask(bhttp::verb::post, "/api/apps/demo/unpublish");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_TRUE(a.body["app"]["published"].is_null());
    EXPECT_TRUE(a.body["app"]["published_at"].is_null());
    EXPECT_TRUE(a.body["app"]["published_by"].is_null());
    // Unpublishing clears the copy, its time and its author but keeps the number of the last
    // published revision, so a nonzero `published_rev` does not prove that the app is published.
    EXPECT_EQ(a.body["app"]["published_rev"], 1);

    a = ask(bhttp::verb::get, "/api/apps/demo");
    ASSERT_EQ(a.status, 200) << a.text;
    // The reply is the stored entry in the same form that the file uses, which lets one value be
    // checked against both.
    EXPECT_EQ(a.body, apps::app_entry_value(*store_->get("demo")));
    // What the routes stored is what the file holds.
    EXPECT_EQ(json::parse(apps::testing::read_text(dir_ / "apps.json"))["apps"]["demo"], a.body);

    a = ask(bhttp::verb::delete_, "/api/apps/demo");
    ASSERT_EQ(a.status, 200) << a.text;
    // Without `purge` the count is 0, and the audit row holds the same number as the reply.
    EXPECT_EQ(a.body, (json{{"ok", true}, {"purged_records", 0}}));
    EXPECT_EQ(last_detail("app.delete"), (json{{"purged_records", 0}}));
    EXPECT_EQ(ask(bhttp::verb::get, "/api/apps/demo").text, R"({"error":"no app 'demo'","ok":false})");
}

TEST_F(AppRoutes, RefusalsAnswerTheirStatusAndStoreNothing) {
    ASSERT_EQ(put("demo", valid_app("demo")).status, 200);
    // Taken after the one valid save. The file is compared with it at the end, so a single byte
    // written by a refused request fails the test.
    const std::string file = apps::testing::read_text(dir_ / "apps.json");
    struct Case {
        std::string name;
        // The requests are wrapped in functions so that they run one by one in the loop below, not
        // while the list is being built.
        std::function<Answer()> run;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"stale if_rev", [&] { return put("demo", valid_app("demo", "New"), "?if_rev=5"); }, 409,
         "the draft changed meanwhile (now revision 1); reload it"},
        {"body id differs", [&] { return put("demo", valid_app("other")); }, 400,
         "the body id 'other' does not match the path id 'demo'"},
        {"invalid definition", [&] { return put("demo", apps::testing::broken_app("demo")); }, 422, ""},
        {"slug of another app",
         [&] {
             // The id `second` is new and its definition is valid; the clash is over the slug,
             // which `demo` holds by default because it was saved without one.
             return put("second", valid_app("second", "S", {{"slug", "demo"}}));
         },
         409, "the slug 'demo' is used by another app"},
        {"publish unknown", [&] { return ask(bhttp::verb::post, "/api/apps/ghost/publish"); }, 404, "no app 'ghost'"},
        {"unpublish unknown", [&] { return ask(bhttp::verb::post, "/api/apps/ghost/unpublish"); }, 404,
         "no app 'ghost'"},
        {"revert unknown", [&] { return ask(bhttp::verb::post, "/api/apps/ghost/revert"); }, 404, "no app 'ghost'"},
        {"delete unknown", [&] { return ask(bhttp::verb::delete_, "/api/apps/ghost?purge=true"); }, 404,
         "no app 'ghost'"},
    };
    for (const auto& c : cases) {
        const Answer a = c.run();
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
        EXPECT_EQ(a.body["ok"], false) << c.name;
        // An empty `error` leaves the text to the checks further down: the message for an invalid
        // definition contains the number of errors, which is taken from the reply itself.
        if (!c.error.empty()) EXPECT_EQ(a.body["error"], c.error) << c.name;
    }
    // Sent again for the extra member: on a conflict the reply gives the current revision as a
    // number, so a client need not read it out of the message.
    const Answer stale = put("demo", valid_app("demo", "New"), "?if_rev=5");
    EXPECT_EQ(stale.body["current_rev"], 1);
    const Answer invalid = put("demo", apps::testing::broken_app("demo"));
    EXPECT_EQ(invalid.body["error"],
              fmt::format("the app definition is invalid ({} error(s))", invalid.body["errors"].size()));
    EXPECT_TRUE(invalid.body["warnings"].is_array());
    // The request reader refuses a wrong query value before anything runs.
    EXPECT_EQ(ask(bhttp::verb::put, "/api/apps/demo?if_rev=x", valid_app("demo", "X")).status, 400);
    EXPECT_EQ(ask(bhttp::verb::delete_, "/api/apps/demo?purge=yes").status, 400);
    EXPECT_EQ(apps::testing::read_text(dir_ / "apps.json"), file);
    // Refused deletes may leave an audit row or none. What must not appear is a count of purged
    // records, as nothing was deleted.
    EXPECT_TRUE(audit_rows("app.delete").empty() || last_detail("app.delete").is_null() ||
                !last_detail("app.delete").contains("purged_records"));
}

TEST_F(AppRoutes, IfRevOnANewIdIsIgnoredAndANonStringIdIsThePathId) {
    // The id 5 is not a string, so it can't contradict the path and is replaced by `fresh`. A
    // string that differs is refused with 400, as the test above shows.
    json body = valid_app("x");
    body["id"] = 5;
    // There is no stored revision to compare 9 with, so the condition is skipped and the app is
    // created at revision 1.
    Answer a = put("fresh", body, "?if_rev=9");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["app"]["id"], "fresh");
    EXPECT_EQ(a.body["app"]["draft"]["id"], "fresh");
    EXPECT_EQ(a.body["app"]["rev"], 1);
    // No id at all takes the path's too.
    json without = valid_app("y");
    without.erase("id");
    a = put("plain", without);
    ASSERT_EQ(a.status, 200) << a.text;
    // With neither an id nor a slug in the body, both come from the path.
    EXPECT_EQ(a.body["app"]["slug"], "plain");
}

TEST_F(AppRoutes, RevertOfANeverPublishedAppHasOneFindingAtTheEmptyPath) {
    ASSERT_EQ(put("demo", valid_app("demo")).status, 200);
    const Answer a = ask(bhttp::verb::post, "/api/apps/demo/revert");
    EXPECT_EQ(a.status, 422);
    // The whole reply is compared. It has the same shape as for an invalid definition, so a client
    // can show this refusal in the same way; the empty path means the app as a whole.
    EXPECT_EQ(a.body,
              json::parse(R"j({"ok":false,"error":"the app definition is invalid (1 error(s))",)j"
                          R"j("errors":[{"path":"","message":"the app has no published definition to revert to"}],)j"
                          R"j("warnings":[]})j"));
    // The failed revert left the draft and its revision as they were.
    EXPECT_EQ(store_->get("demo")->rev, 1u);
}

TEST_F(AppRoutes, ViewersSeeWhatIsPublishedEditorsSeeDrafts) {
    const std::string viewer = token_for("vera", iam::Role::Viewer);
    // b: published, then a new draft title; a: never published; c: published
    // for editors only, then a draft that opens it to viewers.
    ASSERT_EQ(put("b", valid_app("b", "Old title")).status, 200);
    ASSERT_EQ(ask(bhttp::verb::post, "/api/apps/b/publish").status, 200);
    ASSERT_EQ(put("b", valid_app("b", "New title")).status, 200);
    ASSERT_EQ(put("a", valid_app("a", "Zed")).status, 200);
    ASSERT_EQ(put("c", valid_app("c", "Locked", {{"roles", {"editor"}}})).status, 200);
    ASSERT_EQ(ask(bhttp::verb::post, "/api/apps/c/publish").status, 200);
    // Whether a viewer sees `c` depends on the roles in the published copy. This draft would admit
    // viewers but is not published, so the viewer's list below must still leave `c` out.
    ASSERT_EQ(put("c", valid_app("c", "Locked")).status, 200);

    const Answer editor_list = ask(bhttp::verb::get, "/api/apps");
    ASSERT_EQ(editor_list.status, 200) << editor_list.text;
    const auto& rows = editor_list.body["apps"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], "a");  // id order, not title order
    // For an editor an app that was never published counts as dirty, just like `b`, whose draft is
    // ahead of its published copy.
    EXPECT_EQ(rows[0]["published"], false);
    EXPECT_EQ(rows[0]["dirty"], true);
    EXPECT_EQ(rows[1]["title"], "New title");
    EXPECT_EQ(rows[1]["dirty"], true);

    const Answer viewer_list = ask(bhttp::verb::get, "/api/apps", nullptr, viewer);
    ASSERT_EQ(viewer_list.status, 200) << viewer_list.text;
    ASSERT_EQ(viewer_list.body["apps"].size(), 1u) << viewer_list.text;
    const auto& seen = viewer_list.body["apps"][0];
    EXPECT_EQ(seen["id"], "b");
    // The title comes from the published copy, and `dirty` is false, so a viewer is not told that
    // a newer draft exists.
    EXPECT_EQ(seen["title"], "Old title");
    EXPECT_EQ(seen["published"], true);
    EXPECT_EQ(seen["dirty"], false);
    // The row still carries the entry's current revision, 2, not the 1 that was published.
    EXPECT_EQ(seen["rev"], 2);
    // Below editor the definition routes are refused.
    EXPECT_EQ(ask(bhttp::verb::get, "/api/apps/b", nullptr, viewer).status, 403);
}

TEST_F(AppRoutes, DeleteWithPurgeCallsTheRecordsHookOnlyForAnExistingApp) {
    std::vector<std::string> purged;
    // Stands in for the records store: it notes the ids it is called with and claims 7 removed
    // records. The 7 must come back in both the reply and the audit row.
    AppsApi::set_record_purge([&purged](std::string_view id) -> std::expected<std::uint64_t, std::string> {
        purged.emplace_back(id);
        return 7;
    });
    ASSERT_EQ(put("demo", valid_app("demo")).status, 200);
    ASSERT_EQ(put("kept", valid_app("kept")).status, 200);

    // The app is looked up before the hook is called, so an unknown id ends in 404 and no records
    // are touched.
    EXPECT_EQ(ask(bhttp::verb::delete_, "/api/apps/ghost?purge=true").status, 404);
    EXPECT_TRUE(purged.empty());
    Answer a = ask(bhttp::verb::delete_, "/api/apps/kept?purge=false");
    EXPECT_EQ(a.body["purged_records"], 0);
    EXPECT_TRUE(purged.empty());

    a = ask(bhttp::verb::delete_, "/api/apps/demo?purge=true");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body, (json{{"ok", true}, {"purged_records", 7}}));
    EXPECT_EQ(purged, std::vector<std::string>{"demo"});
    EXPECT_EQ(last_detail("app.delete"), (json{{"purged_records", 7}}));

    // A failing purge answers 500; the entry stays deleted.
    ASSERT_EQ(put("again", valid_app("again")).status, 200);
    // Replaces the counting hook, so the delete below meets a purge that fails.
    AppsApi::set_record_purge([](std::string_view) -> std::expected<std::uint64_t, std::string> {
        return std::unexpected("records database: disk I/O error");
    });
    a = ask(bhttp::verb::delete_, "/api/apps/again?purge=true");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body["error"], "records database: disk I/O error");
    // The entry is removed first and its records after that. A caller who gets the 500 can't
    // repeat the delete, because the app is already gone.
    EXPECT_FALSE(store_->get("again"));
}

TEST_F(AppRoutes, ValidateAnswersTwoHundredAndStoresNothing) {
    Answer a = ask(bhttp::verb::post, "/api/apps/validate", apps::testing::broken_app("demo"));
    // A broken definition is a normal answer for this route: 200 with `ok` false and the errors,
    // where saving the same body gives 422.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["ok"], false);
    EXPECT_FALSE(a.body["errors"].empty());
    a = ask(bhttp::verb::post, "/api/apps/validate", valid_app("demo"));
    EXPECT_EQ(a.body, (json{{"ok", true}, {"errors", json::array()}, {"warnings", json::array()}}));
    EXPECT_FALSE(store_->get("demo"));
}

// The validation environment: `app:` keys of enabled source nodes only.
TEST_F(AppRoutes, TheEnvironmentKeepsTheDeployedAppSourceKeys) {
    // Two keys should remain of the six nodes. `b` is disabled, `c` matches something else, `e` is
    // no source, and `f` repeats the key of `a`, which a set holds once. The bare `app:` of `d` is
    // kept, since the prefix alone decides.
    auto live = std::make_shared<pipeline::executor::LiveFlow>();
    live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(R"({
      "nodes": [
        {"id": "a", "type": "source", "match": "app:demo/go"},
        {"id": "b", "type": "source", "match": "app:demo/off", "disabled": true},
        {"id": "c", "type": "source", "match": "pos/*"},
        {"id": "d", "type": "source", "match": "app:"},
        {"id": "e", "type": "transform", "match": "app:demo/not-a-source"},
        {"id": "f", "type": "source", "match": "app:demo/go"}
      ], "edges": []})"));
    // Published straight into the engine's state, so no deploy has to run before the environment
    // can be gathered.
    bench_->engine->flow_state().publish(live);
    const auto env = gather_app_validation_env(state_);
    ASSERT_TRUE(env.deployed_matches);
    EXPECT_EQ(*env.deployed_matches, (std::set<std::string>{"app:", "app:demo/go"}));
    EXPECT_TRUE(env.lookup_tables);
    EXPECT_TRUE(env.catalogue);
    // No engine: the keys are unknown.
    EXPECT_FALSE(gather_app_validation_env(nullptr).deployed_matches);
}

// The checks see what the running engine has deployed: a flow action whose
// source node is not deployed is warned about, one that is deployed is not.
TEST_F(AppRoutes, ValidationWarnsOfAFlowActionNoDeployedSourceServes) {
    // The action `go` names no flow, so it is served by a source node that matches `app:demo/go`,
    // built from the app's id and the action's name.
    const json app = valid_app("demo", "Demo", {{"actions", {{"go", {{"type", "flow"}}}}}});
    const auto warnings_now = [&] {
        const Answer a = ask(bhttp::verb::post, "/api/apps/validate", app);
        EXPECT_EQ(a.status, 200) << a.text;
        // Returned by value, so the list outlives the local `a`.
        return a.body["warnings"];
    };
    // Nothing has been published in this engine yet, hence exactly one warning, placed at the
    // action and naming the missing key.
    const json undeployed = warnings_now();
    ASSERT_EQ(undeployed.size(), 1u) << undeployed.dump();
    EXPECT_EQ(undeployed[0]["path"], "actions.go");
    EXPECT_NE(undeployed[0]["message"].get<std::string>().find("app:demo/go"), std::string::npos);

    auto live = std::make_shared<pipeline::executor::LiveFlow>();
    live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(
        R"({"nodes": [{"id": "a", "type": "source", "match": "app:demo/go"}], "edges": []})"));
    bench_->engine->flow_state().publish(live);
    // The same definition as before now gives no warning, so the deployed keys are gathered anew
    // for each request.
    EXPECT_EQ(warnings_now(), json::array());
    // The save answers the same warnings it stored the draft with.
    const Answer saved = put("demo", app);
    ASSERT_EQ(saved.status, 200) << saved.text;
    EXPECT_EQ(saved.body["warnings"], json::array());
}

}  // namespace
}  // namespace kelm::api::routes
