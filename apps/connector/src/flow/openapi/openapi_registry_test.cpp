#include "flow/openapi/openapi_registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::openapi {
namespace {

using nlohmann::json;

json orders_doc() {
    return json::parse(R"({
      "openapi": "3.0.0",
      "components": {"schemas": {
        "Order": {"type": "object", "required": ["id"], "properties": {"id": {"type": "integer"}}},
        "a/b~c": {"type": "string"}}},
      "paths": {
        "/orders": {
          "post": {"operationId": "createOrder",
                   "requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Order"}}}},
                   "responses": {
                     "201": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Order"}}}},
                     "default": {"description": "no body"},
                     "4XX": {"content": {"application/json": {"schema": {"type": "string"}}}}}},
          "get": {"operationId": "listOrders"},
          "GET": {"operationId": "upper"},
          "trace": {"operationId": "traced"},
          "put": {"summary": "no id"},
          "patch": {"operationId": 7},
          "delete": {"operationId": "xmlOnly",
                     "requestBody": {"content": {"application/xml": {"schema": {"type": "string"}}}}}},
        "/a": {"get": {"operationId": "dup", "requestBody": {"content": {"application/json": {"schema": {"type": "string"}}}}}},
        "/b": {"post": {"operationId": "dup", "requestBody": {"content": {"application/json": {"schema": {"type": "number"}}}}}},
        "/z": "not an object"}
    })");
}

TEST(OpenApiRegistry, RegistersOperationsWithResolvedSchemas) {
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("orders", orders_doc()));
    const auto create = registry.operation("orders", "createOrder");
    ASSERT_TRUE(create);
    const json order = orders_doc()["components"]["schemas"]["Order"];
    EXPECT_EQ(create->request_schema, order);
    EXPECT_EQ(create->responses.size(), 2U);
    EXPECT_EQ(create->responses.at("201"), order);
    EXPECT_EQ(create->responses.at("4XX"), (json{{"type", "string"}}));

    const auto list = registry.operation("orders", "listOrders");
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->request_schema);
    const auto xml_only = registry.operation("orders", "xmlOnly");
    ASSERT_TRUE(xml_only);
    EXPECT_FALSE(xml_only->request_schema);

    for (const char* skipped : {"upper", "traced"}) EXPECT_FALSE(registry.operation("orders", skipped)) << skipped;
    EXPECT_FALSE(registry.operation("Orders", "createOrder"));
    // Paths walk in key order: /b comes after /a and wins.
    EXPECT_EQ(registry.operation("orders", "dup")->request_schema, (json{{"type", "number"}}));
}

TEST(OpenApiRegistry, RefusesDocumentsWithoutPathsAndKeepsTheStoredOne) {
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("s", orders_doc()));
    for (const json& bad : {json{{"openapi", "3"}}, json{{"paths", json::array()}}, json("text"), json(3)}) {
        const auto refused = registry.register_spec("s", bad);
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_EQ(refused.error().message, "OpenAPI doc has no `paths`");
    }
    EXPECT_TRUE(registry.operation("s", "createOrder"));
}

TEST(OpenApiRegistry, ReplacesListsAndRemovesByName) {
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("s", orders_doc()));
    ASSERT_TRUE(registry.register_spec("s", json{{"paths", json::object()}}));
    EXPECT_FALSE(registry.operation("s", "createOrder"));
    EXPECT_EQ(registry.names(), std::vector<std::string>{"s"});
    EXPECT_TRUE(registry.contains("s"));
    registry.remove("unknown");
    registry.remove("s");
    EXPECT_FALSE(registry.contains("s"));
    EXPECT_TRUE(registry.names().empty());
}

TEST(ResolveSchema, PointerSpellingsEscapesAndFailures) {
    const json root = orders_doc();
    const json order = root["components"]["schemas"]["Order"];
    for (const char* ref : {"#/components/schemas/Order", "#components/schemas/Order", "/components/schemas/Order"})
        EXPECT_EQ(resolve_schema(json{{"$ref", ref}}, root), order) << ref;
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/components/schemas/a~1b~0c"}}, root), (json{{"type", "string"}}));
    // Siblings of a resolved reference are dropped.
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/components/schemas/Order"}, {"description", "x"}}, root), order);

    const json unresolved = {{"$ref", "#/components/schemas/Missing"},
                             {"items", {{"$ref", "#/components/schemas/Order"}}}};
    EXPECT_EQ(resolve_schema(unresolved, root), unresolved);
    const json array_pointer = {{"$ref", "#/all/allOf/0"}};
    EXPECT_EQ(resolve_schema(array_pointer, json::parse(R"({"all": {"allOf": [{"type": "string"}]}})")), array_pointer);
    const json other_document = {{"$ref", "other.json#/components/schemas/Order"}};
    EXPECT_EQ(resolve_schema(other_document, root), other_document);
    const json not_string = {{"$ref", 5}, {"items", {{"$ref", "#/components/schemas/Order"}}}};
    EXPECT_EQ(resolve_schema(not_string, root), (json{{"$ref", 5}, {"items", order}}));
}

TEST(ResolveSchema, CyclesDepthAndBudgetGiveEmptyObjects) {
    const json root = json::parse(R"({"defs": {
        "Node": {"type": "object", "properties": {"next": {"$ref": "#/defs/Node"}}},
        "A": {"items": {"$ref": "#/defs/B"}},
        "B": {"items": {"$ref": "#/defs/A"}}}})");
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/defs/Node"}}, root),
              (json{{"type", "object"}, {"properties", {{"next", json::object()}}}}));
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/defs/A"}}, root), (json{{"items", {{"items", json::object()}}}}));

    // 70 nested arrays: level 65 and below become {}.
    json deep = "leaf";
    for (int i = 0; i < 70; ++i) deep = json::array({deep});
    json expected = json::object();
    for (int i = 0; i < 65; ++i) expected = json::array({expected});
    EXPECT_EQ(resolve_schema(deep, json::object()), expected);

    SchemaResolution spent{root, {}, 1};
    EXPECT_EQ(resolve_schema_refs(json::array({1, 2}), spent, 0), (json::array({json::object(), json::object()})));
}

TEST(CheckOpenApiRequest, UnknownOperationSchemaAndViolation) {
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("orders", orders_doc()));
    const auto unknown = check_openapi_request(registry, "orders", "nope", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "OpenAPI op 'orders#nope' not loaded");
    EXPECT_TRUE(check_openapi_request(registry, "orders", "listOrders", "anything"));
    EXPECT_TRUE(check_openapi_request(registry, "orders", "createOrder", json{{"id", 1}}));
    const auto invalid = check_openapi_request(registry, "orders", "createOrder", json{{"id", "x"}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "request body invalid: expected type `integer`, got string");
}

}  // namespace
}  // namespace kelm::pipeline::openapi
