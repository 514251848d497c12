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

class PublishedOpenapiRoutes : public testing::EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        start();
        auto live = std::make_shared<pipeline::executor::LiveFlow>();
        live->version = 9;
        live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(
            R"({"flows":[{"id":"main","name":"Main"}],"nodes":[{"id":"src","type":"source","match":"orders/*"}]})"));
        bench_->engine->flow_state().publish(live);
    }
};

TEST_F(PublishedOpenapiRoutes, AViewerGetsTheSameDocumentAsJsonAndAsYaml) {
    const std::string viewer = token_for("reader", iam::Role::Viewer);
    auto as_json = call(bhttp::verb::get, "/api/openapi/published", {}, viewer);
    ASSERT_EQ(as_json.result_int(), 200) << as_json.body();
    EXPECT_EQ(as_json[bhttp::field::content_type].find("application/json"), 0u);
    const json doc = parse(as_json.body());
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("info").at("version"), "flow-9");
    EXPECT_EQ(doc.at("paths").at("/api/openapi/published.yaml").at("get").at("summary"), "This document as YAML");

    auto as_yaml = call(bhttp::verb::get, "/api/openapi/published.yaml", {}, viewer);
    ASSERT_EQ(as_yaml.result_int(), 200) << as_yaml.body();
    EXPECT_EQ(as_yaml[bhttp::field::content_type], "application/yaml; charset=utf-8");
    EXPECT_EQ(as_yaml["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(apidoc::testing::yaml_read_back(as_yaml.body()), doc);
}

// The document lists the apps the caller may open, as the apps list does:
// an app for admins shows neither its actions nor its sources to others.
TEST_F(PublishedOpenapiRoutes, OnlyTheAppsTheCallerMayOpenAreListed) {
    auto store = apps::AppsFile::memory();
    const auto app = [](const char* id, json roles) {
        return json{{"id", id},
                    {"title", id},
                    {"roles", std::move(roles)},
                    {"sources", {{"list", {{"type", "lookup"}, {"table", "codes"}}}}},
                    {"pages", json::array({{{"id", "home"}, {"title", "Home"}, {"components", json::array()}}})}};
    };
    for (const auto& [id, roles] : {std::pair{"open", json::array({"viewer"})}, {"admins", json::array({"admin"})}}) {
        ASSERT_TRUE(store->write_app(app(id, roles), std::nullopt, "ann", {}));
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
    apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
}

TEST_F(PublishedOpenapiRoutes, RefuseACallerWithoutCredentials) {
    for (const char* path : {"/api/openapi/published", "/api/openapi/published.yaml"})
        EXPECT_EQ(call(bhttp::verb::get, path, {}, "not-a-token").result_int(), 401) << path;
}

}  // namespace
}  // namespace kelm::api::routes
