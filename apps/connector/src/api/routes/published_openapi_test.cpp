// The published OpenAPI routes through the real router and HTTP server on a
// loopback socket, over a real engine whose live flow the test sets.
#include "api/routes/published_openapi.hpp"

#include <string>

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "apidoc/yaml_read_back_test_support.hpp"
#include "apps/store/apps_file.hpp"

namespace kelm::api::routes {
namespace {

namespace bhttp = boost::beast::http;
using nlohmann::json;
using testing::parse;

// Gives each test a running server and a live flow with one source node. The apps store is not
// touched here, so a test that replaces it also puts an empty one back.
class PublishedOpenapiRoutes : public testing::EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        start();
        auto live = std::make_shared<pipeline::executor::LiveFlow>();
        // The number shows up again in the document, as `flow-9` in `info.version`.
        live->version = 9;
        live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(
            R"({"flows":[{"id":"main","name":"Main"}],"nodes":[{"id":"src","type":"source","match":"orders/*"}]})"));
        // Publishing after the server has started is enough, because each request reads the live
        // flow anew.
        bench_->engine->flow_state().publish(live);
    }
};

TEST_F(PublishedOpenapiRoutes, AViewerGetsTheSameDocumentAsJsonAndAsYaml) {
    const std::string viewer = token_for("reader", iam::Role::Viewer);
    auto as_json = call(bhttp::verb::get, "/api/openapi/published", {}, viewer);
    ASSERT_EQ(as_json.result_int(), 200) << as_json.body();
    // Only the start of the header is compared, so parameters after the media type are accepted.
    // The YAML type below is compared in full.
    EXPECT_EQ(as_json[bhttp::field::content_type].find("application/json"), 0u);
    const json doc = parse(as_json.body());
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("info").at("version"), "flow-9");
    EXPECT_EQ(doc.at("paths").at("/api/openapi/published.yaml").at("get").at("summary"), "This document as YAML");

    auto as_yaml = call(bhttp::verb::get, "/api/openapi/published.yaml", {}, viewer);
    ASSERT_EQ(as_yaml.result_int(), 200) << as_yaml.body();
    EXPECT_EQ(as_yaml[bhttp::field::content_type], "application/yaml; charset=utf-8");
    EXPECT_EQ(as_yaml["X-Content-Type-Options"], "nosniff");
    // The YAML is turned back into a JSON value before the comparison. Layout and quoting may
    // differ, but a lost key or a string that comes back as a number fails.
    EXPECT_EQ(apidoc::testing::yaml_read_back(as_yaml.body()), doc);
}

// The document lists the apps the caller may open, as the apps list does:
// an app for admins shows neither its actions nor its sources to others.
TEST_F(PublishedOpenapiRoutes, OnlyTheAppsTheCallerMayOpenAreListed) {
    // The store is filled on the side and put into the shared slot only after both apps are
    // published.
    auto store = apps::AppsFile::memory();
    // Builds a small app whose id is also its title. Its one source, `list`, is what the test
    // looks for: the app `open` yields the path `/api/apps/open/data/list`.
    const auto app = [](const char* id, json roles) {
        return json{{"id", id},
                    {"title", id},
                    {"roles", std::move(roles)},
                    {"sources", {{"list", {{"type", "lookup"}, {"table", "codes"}}}}},
                    {"pages", json::array({{{"id", "home"}, {"title", "Home"}, {"components", json::array()}}})}};
    };
    // The first pair is spelled out so that its type settles the element type of the list. The
    // second can then be plain braces.
    for (const auto& [id, roles] : {std::pair{"open", json::array({"viewer"})}, {"admins", json::array({"admin"})}}) {
        ASSERT_TRUE(store->write_app(app(id, roles), std::nullopt, "ann", {}));
        // Writing an app and publishing it are separate steps, and the document covers published
        // apps.
        ASSERT_TRUE(store->publish(id, "ann", {}));
    }
    apps::AppsFile::shared_slot().replace(store);
    const struct {
        iam::Role role;
        bool admins_listed;
    } cases[] = {{iam::Role::Viewer, false}, {iam::Role::Editor, false}, {iam::Role::Admin, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role.as_str()));
        const std::string token = token_for("reader-" + std::string(c.role.as_str()), c.role);
        const auto reply = call(bhttp::verb::get, "/api/openapi/published", {}, token);
        ASSERT_EQ(reply.result_int(), 200) << reply.body();
        const json paths = parse(reply.body()).at("paths");
        EXPECT_TRUE(paths.contains("/api/apps/open/data/list"));
        EXPECT_EQ(paths.contains("/api/apps/admins/data/list"), c.admins_listed);
    }
    // The slot outlives this test, so an empty store replaces the two apps.
    apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
}

// A collection action's input schema is the collection's: a reader that the
// collection's `read_roles` leave out gets a free object instead, as the
// runtime view leaves that collection out for them.
TEST_F(PublishedOpenapiRoutes, ACollectionSchemaIsShownOnlyToItsReaders) {
    auto store = apps::AppsFile::memory();
    // Both collections share this schema, so a difference between them in the document can come
    // only from their role lists.
    const json schema = {{"type", "object"}, {"properties", {{"salary_eur", {{"type", "number"}}}}}};
    // `salaries` limits its readers to admins and `notes` sets no limit. Each has a create action,
    // and the app itself is open to viewers, so the collection's rule is tested apart from the
    // app's.
    const json app = {
        {"id", "hr"},
        {"title", "HR"},
        {"roles", json::array({"viewer"})},
        {"collections",
         {{"salaries",
           {{"read_roles", json::array({"admin"})}, {"write_roles", json::array({"admin"})}, {"schema", schema}}},
          {"notes", {{"schema", schema}}}}},
        {"actions",
         {{"add_salary", {{"type", "collection_create"}, {"collection", "salaries"}}},
          {"add_note", {{"type", "collection_create"}, {"collection", "notes"}}}}},
        {"pages", json::array({{{"id", "home"}, {"title", "Home"}, {"components", json::array()}}})}};
    ASSERT_TRUE(store->write_app(app, std::nullopt, "ann", {}));
    ASSERT_TRUE(store->publish("hr", "ann", {}));
    apps::AppsFile::shared_slot().replace(store);
    const struct {
        iam::Role role;
        bool salaries_shown;
    } cases[] = {{iam::Role::Viewer, false}, {iam::Role::Operator, false}, {iam::Role::Admin, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role.as_str()));
        const std::string token = token_for("reader-" + std::string(c.role.as_str()), c.role);
        // The two forms go through the same checks, so the YAML route cannot show a schema that
        // the JSON route holds back.
        for (const char* path : {"/api/openapi/published", "/api/openapi/published.yaml"}) {
            SCOPED_TRACE(path);
            const auto reply = call(bhttp::verb::get, path, {}, token);
            ASSERT_EQ(reply.result_int(), 200) << reply.body();
            const json doc = std::string(path).ends_with(".yaml") ? apidoc::testing::yaml_read_back(reply.body())
                                                                  : parse(reply.body());
            // A collection's schema is filed under `app.`, the app id and the collection name,
            // such as `app.hr.notes`.
            const json& schemas = doc.at("components").at("schemas");
            EXPECT_TRUE(schemas.contains("app.hr.notes"));
            EXPECT_EQ(schemas.contains("app.hr.salaries"), c.salaries_shown);
            // Each `at` throws when its key is missing. The lookup thus also proves that the
            // action stays listed for callers who may not read the collection, and that only its
            // `input` differs.
            const json input = doc.at("paths")
                                   .at("/api/apps/hr/actions/add_salary")
                                   .at("post")
                                   .at("requestBody")
                                   .at("content")
                                   .at("application/json")
                                   .at("schema")
                                   .at("properties")
                                   .at("input");
            // A reader of the collection gets a reference to the shared schema. For others that
            // schema is absent from the document, so a reference would point at nothing.
            EXPECT_EQ(input.contains("$ref"), c.salaries_shown) << input.dump();
        }
    }
    apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
}

// Both forms answer 401 to a token the server does not know, so neither can be fetched anonymously
// by way of a bad token.
TEST_F(PublishedOpenapiRoutes, RefuseACallerWithoutCredentials) {
    for (const char* path : {"/api/openapi/published", "/api/openapi/published.yaml"})
        EXPECT_EQ(call(bhttp::verb::get, path, {}, "not-a-token").result_int(), 401) << path;
}

}  // namespace
}  // namespace kelm::api::routes
