/*
 * Tests the OpenAPI document routes and the trace replies. The document tests run against a state
 * with and without an engine, and once through the router, using an operation lookup to see which
 * document is registered. The trace tests call the static methods on a store opened in a temporary
 * directory for each test, with some rows written as raw text to cover entries that can't be
 * decoded.
 */
#include "api/routes/traces.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/connectors_test_support.hpp"
#include "api/routes/routes.hpp"
#include "flow/store/trace_entry.hpp"
#include "flow/store/trace_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;
using routes::OpenApiApi;

// A small document with one operation, "list". Whether the registry finds that operation tells
// whether this document is in place.
const json kSpec = {{"paths", {{"/o", {{"get", {{"operationId", "list"}}}}}}}};

TEST(OpenApiRoutes, WithoutAnEngineTheListIsEmptyAndUploadsAreRefused) {
    // A default state has no engine, so the list takes its empty path and the upload its 503.
    const ApiState state = std::make_shared<ApiStateData>();
    EXPECT_EQ(OpenApiApi::list(state).body, (json{{"specs", json::array()}}));
    const auto refused = OpenApiApi::upsert(state, "orders", kSpec);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, (json{{"error", "pipeline executor not installed"}, {"ok", false}}));
}

TEST(OpenApiRoutes, UploadsReplaceByNameAndBadOnesChangeNothing) {
    testing::EngineState engine;
    const auto& registry = *engine.slots->exec->openapi_registry();
    // The name uses all three permitted punctuation marks.
    const auto stored = OpenApiApi::upsert(engine.state, "erp_v2-1.0", kSpec);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, (json{{"name", "erp_v2-1.0"}, {"ok", true}}));
    EXPECT_TRUE(registry.operation("erp_v2-1.0", "list"));

    // The first four fail on the name and never reach the registry. The last three use the name
    // already stored, so a refused document could be seen to damage the one in place.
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
    // Still found, so the three refused documents did not displace the first upload.
    EXPECT_TRUE(registry.operation("erp_v2-1.0", "list"));

    // An empty paths object is accepted, unlike a missing one. It replaces the whole document:
    // "list" is gone, yet the name appears just once.
    ASSERT_EQ(OpenApiApi::upsert(engine.state, "erp_v2-1.0", {{"paths", json::object()}}).status, 200);
    EXPECT_FALSE(registry.operation("erp_v2-1.0", "list"));
    EXPECT_EQ(OpenApiApi::list(engine.state).body, (json{{"specs", {"erp_v2-1.0"}}}));
}

TEST(OpenApiRoutes, ThroughTheRouter) {
    testing::EngineState engine;
    auto options = testing::router_options();
    options.state = engine.state;
    auto router = routes::build_router(std::move(options));
    // The extra key "other" must not disturb the upload, since the body's record ignores unknown
    // keys.
    auto put =
        testing::make_request("PUT", "/api/openapi/orders", {testing::bearer(), {"Content-Type", "application/json"}},
                              json{{"spec", kSpec}, {"other", 1}}.dump());
    const auto stored = testing::exchange(*router, put).response;
    EXPECT_EQ(stored.status, 200) << stored.body;
    auto no_spec = testing::make_request("PUT", "/api/openapi/orders",
                                         {testing::bearer(), {"Content-Type", "application/json"}}, "{}");
    // The body reader refuses a missing spec with 422 before upsert is called.
    EXPECT_EQ(testing::exchange(*router, no_spec).response.status, 422);
    auto list = testing::make_request("GET", "/api/openapi", {testing::bearer()});
    const auto listed = testing::exchange(*router, list).response;
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse(listed.body), (json{{"specs", {"orders"}}}));
}

}  // namespace
}  // namespace kelm::api

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using pipeline::model::TraceStatus;
using pipeline::store::TraceEntry;

TraceEntry step(const char* node, TraceStatus status) {
    return TraceEntry{node, "map", "out", status, core::Instant{1772352902, 250000000}, std::nullopt};
}

class TracesApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = pipeline::store::TraceStore::open((dir_ / "traces.db").string(), nullptr, 1.0);
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = *opened;
    }
    void put(std::int64_t id, const std::vector<TraceEntry>& entries) {
        store_->insert(id, "opcua:kiln", pipeline::store::encode_trace_entries(entries));
    }
    // Members are destroyed in reverse order, so store_ gives up its hold on the database before
    // the directory object goes. Keep dir_ declared first.
    secrets::testing::TempDir dir_;
    std::shared_ptr<pipeline::store::TraceStore> store_;
};

TEST_F(TracesApiTest, SummariesCarryTheMostSevereStepStatus) {
    // The middle step decides here: timeout ranks above fail although fail comes later. The next
    // traces show fail above drop and drop above ok.
    put(1, {step("a", TraceStatus::Ok), step("b", TraceStatus::Timeout), step("c", TraceStatus::Fail)});
    put(2, {step("a", TraceStatus::Drop), step("b", TraceStatus::Fail)});
    put(3, {step("a", TraceStatus::Ok), step("b", TraceStatus::Drop)});
    put(4, {});
    // Raw text that is no step list is still listed, as "ok" with 0 entries, just like the empty
    // trace 4.
    store_->insert(5, "opcua:kiln", "not a step list");
    const auto reply = TracesApi::list(store_.get(), std::nullopt);
    EXPECT_EQ(reply.status, 200);
    // Keyed by id, so the comparison does not depend on the order of the list.
    std::map<std::int64_t, std::pair<std::string, std::int64_t>> by_id;
    for (const auto& t : reply.body["traces"]) {
        EXPECT_EQ(t["source"], "opcua:kiln");
        by_id[t["invocation_id"]] = {t["status"], t["entry_count"]};
    }
    EXPECT_EQ(by_id, (std::map<std::int64_t, std::pair<std::string, std::int64_t>>{
                         {1, {"timeout", 3}}, {2, {"fail", 2}}, {3, {"drop", 2}}, {4, {"ok", 0}}, {5, {"ok", 0}}}));
}

TEST_F(TracesApiTest, LimitDefaultsTo50AndIsClamped) {
    // 520 traces are more than the cap of 500, so the case asking for 1000 shows the cap and not
    // the number stored. A limit of 0 is raised to 1.
    for (std::int64_t id = 1; id <= 520; ++id) put(id, {step("a", TraceStatus::Ok)});
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t listed;
    };
    for (const Case c : {Case{std::nullopt, 50}, Case{0, 1}, Case{7, 7}, Case{1000, 500}})
        EXPECT_EQ(TracesApi::list(store_.get(), c.limit).body["traces"].size(), c.listed);
}

TEST_F(TracesApiTest, OneTraceOrNotFound) {
    put(7, {step("a", TraceStatus::Ok),
            TraceEntry{"b", "http", "error", TraceStatus::Fail, core::Instant{1772352903, 0}, "HTTP 500"}});
    // An undecodable row is still found, and its entries come back as an empty array.
    store_->insert(8, "inject:x", "garbage");
    const auto found = TracesApi::get(store_.get(), 7);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body["found"], true);
    EXPECT_EQ(found.body["invocation_id"], 7);
    EXPECT_EQ(found.body["source"], "opcua:kiln");
    EXPECT_TRUE(found.body["ts"].is_string());
    // Covers both time forms, with the fraction left out on a whole second, and a step without a
    // message, which gives null and not a missing key.
    EXPECT_EQ(found.body["entries"], json::parse(R"([
        {"node_id":"a","kind":"map","port":"out","status":"ok","ts":"2026-03-01T08:15:02.250Z","message":null},
        {"node_id":"b","kind":"http","port":"error","status":"fail","ts":"2026-03-01T08:15:03Z","message":"HTTP 500"}])"));
    EXPECT_EQ(TracesApi::get(store_.get(), 8).body["entries"], json::array());

    const json missing = {
        {"invocation_id", 99}, {"found", false}, {"error", "trace not found (only sampled invocations are stored)"}};
    EXPECT_EQ(TracesApi::get(store_.get(), 99).status, 404);
    EXPECT_EQ(TracesApi::get(store_.get(), 99).body, missing);
    // A null store must answer exactly as an unknown id does.
    EXPECT_EQ(TracesApi::get(nullptr, 99).body, missing);
    EXPECT_EQ(TracesApi::list(nullptr, 5).body, json::parse(R"({"traces":[]})"));
}

}  // namespace
}  // namespace kelm::api::routes
