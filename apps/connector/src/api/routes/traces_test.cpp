#include "api/routes/traces.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/connectors_test_support.hpp"
#include "api/routes/routes.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;
using routes::OpenApiApi;

const json kSpec = {{"paths", {{"/o", {{"get", {{"operationId", "list"}}}}}}}};

TEST(OpenApiRoutes, WithoutAnEngineTheListIsEmptyAndUploadsAreRefused) {
    const ApiState state = std::make_shared<ApiStateData>();
    EXPECT_EQ(OpenApiApi::list(state).body, (json{{"specs", json::array()}}));
    const auto refused = OpenApiApi::upsert(state, "orders", kSpec);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, (json{{"error", "pipeline executor not installed"}, {"ok", false}}));
}

TEST(OpenApiRoutes, UploadsReplaceByNameAndBadOnesChangeNothing) {
    testing::EngineState engine;
    const auto& registry = *engine.slots->exec->openapi_registry();
    const auto stored = OpenApiApi::upsert(engine.state, "erp_v2-1.0", kSpec);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, (json{{"name", "erp_v2-1.0"}, {"ok", true}}));
    EXPECT_TRUE(registry.operation("erp_v2-1.0", "list"));

    const struct {
        const char* name;
        json spec;
        const char* error;
    } refusals[] = {
        {"erp v2", kSpec, "spec name may contain only letters, digits, '_', '-', '.'"},
        {"erp#2", kSpec, "spec name may contain only letters, digits, '_', '-', '.'"},
        {"caf\xC3\xA9", kSpec, "spec name may contain only letters, digits, '_', '-', '.'"},
        {"", kSpec, "spec name may contain only letters, digits, '_', '-', '.'"},
        {"erp_v2-1.0", json{{"openapi", "3"}}, "OpenAPI doc has no `paths`"},
        {"erp_v2-1.0", json("text"), "OpenAPI doc has no `paths`"},
        {"erp_v2-1.0", json(7), "OpenAPI doc has no `paths`"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto reply = OpenApiApi::upsert(engine.state, r.name, r.spec);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, (json{{"error", r.error}, {"ok", false}}));
    }
    EXPECT_TRUE(registry.operation("erp_v2-1.0", "list"));

    ASSERT_EQ(OpenApiApi::upsert(engine.state, "erp_v2-1.0", {{"paths", json::object()}}).status, 200);
    EXPECT_FALSE(registry.operation("erp_v2-1.0", "list"));
    EXPECT_EQ(OpenApiApi::list(engine.state).body, (json{{"specs", {"erp_v2-1.0"}}}));
}

TEST(OpenApiRoutes, ThroughTheRouter) {
    testing::EngineState engine;
    auto options = testing::router_options();
    options.state = engine.state;
    auto router = routes::build_router(std::move(options));
    auto put =
        testing::make_request("PUT", "/api/openapi/orders", {testing::bearer(), {"Content-Type", "application/json"}},
                              json{{"spec", kSpec}, {"other", 1}}.dump());
    const auto stored = testing::exchange(*router, put).response;
    EXPECT_EQ(stored.status, 200) << stored.body;
    auto no_spec = testing::make_request("PUT", "/api/openapi/orders",
                                         {testing::bearer(), {"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(testing::exchange(*router, no_spec).response.status, 422);
    auto list = testing::make_request("GET", "/api/openapi", {testing::bearer()});
    const auto listed = testing::exchange(*router, list).response;
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse(listed.body), (json{{"specs", {"orders"}}}));
}

}  // namespace
}  // namespace kelm::api
