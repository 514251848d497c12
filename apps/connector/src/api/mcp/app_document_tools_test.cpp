// The app tools and the interface document tools through the dispatcher,
// over the process-wide app store and mock registry: each answers what the
// apps and document routes answer, and a change made through one tool shows
// in the next document.
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/apps.hpp"
#include "apps/store/apps_file.hpp"
#include "apps/store/apps_store_test_support.hpp"
#include "mock/mock_registry.hpp"
#include "mock/mock_service.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// Identities differ only in their role, so a different answer for the same call comes from the
// role.
iam::Identity app_caller(iam::Role role) {
    iam::Identity id;
    id.kind = iam::Identity::Kind::User;
    id.name = "ada";
    id.role = role;
    return id;
}

// Each test starts from an empty app store and no file mocks, and puts both back to that state
// afterwards, because they are shared by the whole process and would otherwise leak into other
// tests. Every call gets a new context and audit note but the same `state_`, which is how one
// tool's change becomes visible to the next.
class AppDocumentTools : public ::testing::Test {
protected:
    void SetUp() override {
        apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
        mock::mock_services().install(mock::MockOrigin::file, {});
    }
    // The pool is joined first, so no work still running on it can touch the shared store and
    // registry while they are being replaced.
    void TearDown() override {
        blocking_.join();
        apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
        mock::mock_services().install(mock::MockOrigin::file, {});
    }

    ToolOutcome tool(std::string_view name, const json& arguments = json::object(), iam::Role role = iam::Role::Editor) {
        ToolContext context;
        context.principal = app_caller(role);
        context.shared = std::make_shared<const ToolShared>(ToolShared{state_, blocking_.get_executor()});
        context.audit_note = std::make_shared<AuditCtx>();
        auto out = api::testing::run_tool_call(name, arguments, context);
        // Taking the note empties it, and every call overwrites `last_audit_`, ok() included. Read
        // it straight after the call it belongs to.
        last_audit_ = context.audit_note->take().first;
        return out;
    }
    // Uses EXPECT because a fatal assertion cannot return from a function that yields a value.
    // After a failure the test goes on with the error value.
    json ok(std::string_view name, const json& arguments = json::object(), iam::Role role = iam::Role::Editor) {
        const ToolOutcome out = tool(name, arguments, role);
        EXPECT_FALSE(out.is_error) << name << " " << out.value;
        return out.value;
    }
    // The draft has to be saved before it can be published; publishing an unknown id answers 404.
    // Its source `rows` and action `ping` give the two paths the document tests expect:
    // `/api/apps/desk/data/rows` and `/api/apps/desk/actions/ping`.
    json publish_desk() {
        ok("upsert_app", {{"app", apps::testing::valid_app("desk", "Desk", json::parse(R"({
            "collections":{"tasks":{"schema":{"type":"object"}}},
            "sources":{"rows":{"type":"collection","collection":"tasks"}},
            "actions":{"ping":{"type":"collection_create","collection":"tasks","label":"Ping"}}})"))}});
        return ok("publish_app", {{"id", "desk"}});
    }

    ApiState state_ = std::make_shared<ApiStateData>();
    // Declared after `state_`, so it is destroyed before it.
    boost::asio::thread_pool blocking_{2};
    json last_audit_;
};

// A numeric id such as 7 is not converted to text but refused like a missing one. Leaving out
// `app` altogether is a different error, about the arguments as a whole, and only its start is
// compared.
TEST_F(AppDocumentTools, UpsertRefusesAnAppWithoutATextId) {
    const struct {
        const char* what;
        json arguments;
        std::string error_start;
    } cases[] = {
        {"no id", {{"app", {{"title", "x"}}}}, "`app.id` is required"},
        {"app is text", {{"app", "desk"}}, "`app.id` is required"},
        {"numeric id", {{"app", {{"id", 7}}}}, "`app.id` is required"},
        {"no app", json::object(), "invalid arguments for `upsert_app`: "},
    };
    for (const auto& c : cases) {
        const ToolOutcome out = tool("upsert_app", c.arguments);
        EXPECT_TRUE(out.is_error) << c.what;
        EXPECT_TRUE(out.value.value("error", "").starts_with(c.error_start)) << c.what << ": " << out.value;
        // Refusals over the arguments carry no HTTP status, unlike those in the next test, which
        // repeat the status a route would answer.
        EXPECT_FALSE(out.value.contains("http_status")) << c.what;
    }
    // Shows that none of the refused calls stored an app.
    EXPECT_EQ(ok("list_apps")["apps"], json::array());
}

TEST_F(AppDocumentTools, AnswersAsTheAppsRoutesDo) {
    const json saved = ok("upsert_app", {{"app", apps::testing::valid_app("desk", "Desk")}});
    EXPECT_EQ(saved.at("ok"), true);
    EXPECT_TRUE(saved.contains("warnings"));
    // The direct call reads through the same `state_` as the tool, so equal bodies mean the tool
    // adds and drops nothing.
    EXPECT_EQ(ok("get_app", {{"id", "desk"}}), routes::AppsApi::get(state_, "desk").body);

    // Drafts are seen by editors only; a viewer lists the published apps.
    EXPECT_EQ(ok("list_apps")["apps"].size(), 1u);
    EXPECT_EQ(ok("list_apps", json::object(), iam::Role::Viewer)["apps"], json::array());
    ok("publish_app", {{"id", "desk"}});
    // Has to stand before the next ok(), which would replace the audit detail of the publication.
    EXPECT_FALSE(last_audit_.empty()) << "the publication's audit detail reaches the call's note";
    EXPECT_EQ(ok("list_apps", json::object(), iam::Role::Viewer)["apps"].size(), 1u);

    // The rows rely on `desk` existing from the steps above. Ids match by exact case, so `Desk` is
    // unknown, and an `if_rev` of 99 differs from the stored revision and conflicts with 409.
    const struct {
        const char* what;
        std::string tool;
        json arguments;
        int status;
    } refusals[] = {
        {"unknown app", "get_app", {{"id", "nobody"}}, 404},
        {"id differing in case", "get_app", {{"id", "Desk"}}, 404},
        {"stale revision", "upsert_app", {{"app", apps::testing::valid_app("desk", "D2")}, {"if_rev", 99}}, 409},
        {"broken definition", "upsert_app", {{"app", apps::testing::broken_app("desk")}}, 422},
        {"publish unknown", "publish_app", {{"id", "nobody"}}, 404},
    };
    for (const auto& r : refusals) {
        const ToolOutcome out = tool(r.tool, r.arguments);
        EXPECT_TRUE(out.is_error) << r.what;
        // A missing status reads as 0, which no row expects, so it fails the comparison.
        EXPECT_EQ(out.value.value("http_status", 0), r.status) << r.what << ": " << out.value;
    }
    EXPECT_EQ(ok("get_app", {{"id", "desk"}})["draft"]["title"], "Desk") << "refused saves leave the draft";
}

TEST_F(AppDocumentTools, PublishedDocumentFollowsAppsAndMocks) {
    // The lambda returns the paths by value, so nothing refers to the temporary document once the
    // call ends.
    const auto paths_of = [&](const json& arguments) { return ok("get_published_openapi", arguments)["paths"]; };
    // Taken before publishing, to show that the path appears because of the publication.
    EXPECT_FALSE(paths_of({{"path_prefix", "/api/apps/desk/"}}).contains("/api/apps/desk/actions/ping"));

    publish_desk();
    auto mocks = mock::check_mock_services(json::parse(R"({"erp":{"endpoints":[
        {"method":"GET","path":"/orders/{id}","response":{"status":200,"body":{"ok":true}}}]}})"));
    ASSERT_TRUE(mocks);
    mock::mock_services().install(mock::MockOrigin::file, *mocks);

    // Read once the app and the mock service are both in place; it is the unfiltered document that
    // the filtered ones are compared with below.
    const json whole = ok("get_published_openapi");
    EXPECT_EQ(whole["openapi"], "3.1.0");
    EXPECT_EQ(whole["paths"]["/api/apps/desk/actions/ping"]["post"]["summary"], "Ping");
    EXPECT_EQ(whole["paths"]["/mock/erp/orders/{id}"]["get"]["operationId"], "mock_erp_get_0");

    // A prefix and a tag given together must both match: `/api/apps/` with `App data sources`
    // keeps `rows` and drops `ping`. A filter that matches nothing gives an empty list, not an
    // error.
    const struct {
        const char* what;
        json arguments;
        std::vector<std::string> paths;
    } cases[] = {
        {"prefix", {{"path_prefix", "/api/apps/desk/"}}, {"/api/apps/desk/actions/ping", "/api/apps/desk/data/rows"}},
        {"tag", {{"tag", "App actions"}}, {"/api/apps/desk/actions/ping"}},
        {"prefix and the mocks' tag", {{"path_prefix", "/mock/"}, {"tag", "Mock services"}}, {"/mock/erp/orders/{id}"}},
        {"prefix and tag", {{"path_prefix", "/api/apps/"}, {"tag", "App data sources"}}, {"/api/apps/desk/data/rows"}},
        {"nothing matches", {{"path_prefix", "/nowhere"}}, {}},
    };
    for (const auto& c : cases) {
        // JSON objects iterate in key order, so each expected list must be sorted: `actions/ping`
        // comes before `data/rows`.
        std::vector<std::string> got;
        const json doc = ok("get_published_openapi", c.arguments);
        for (const auto& [path, item] : doc["paths"].items()) got.push_back(path);
        EXPECT_EQ(got, c.paths) << c.what;
        // Filters narrow the paths only; components and tags stay those of the whole document.
        EXPECT_EQ(doc["components"], whole["components"]) << c.what;
        EXPECT_EQ(doc["tags"], whole["tags"]) << c.what;
    }

    // Installing an empty set for the same origin removes the earlier services, and the very next
    // document shows it. The paths must then be an empty object, not null.
    mock::mock_services().install(mock::MockOrigin::file, {});
    EXPECT_EQ(paths_of({{"path_prefix", "/mock/"}}), json::object()) << "a removed mock service leaves the document";
}

// Runs with no app published and no mock installed, so the export has to answer from an empty
// state and still contain `channels`.
TEST_F(AppDocumentTools, AsyncapiExportIsTheRoutesDocument) {
    const json doc = ok("export_asyncapi");
    EXPECT_EQ(doc.at("asyncapi"), "3.0.0");
    EXPECT_TRUE(doc.contains("channels"));
}

}  // namespace
}  // namespace kelm::api::mcp
