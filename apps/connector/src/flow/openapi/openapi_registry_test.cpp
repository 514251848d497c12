/*
 * Checks reference expansion and the registry built on it, with small documents written in place.
 * One fixture gathers the rules for which operations and bodies are kept; direct calls of the
 * resolver cover pointer spelling, cycles and limits. A generated chain of doubling references
 * then drives registration into the document's budget, and a separate count of the stored values
 * confirms the bound. The request check at the end ties lookup and validation together.
 */
#include "flow/openapi/openapi_registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelm::pipeline::openapi {
namespace {

using nlohmann::json;

// Each odd entry stands for one rule: `GET` and `trace` are not accepted methods, `put` has no id,
// `patch` has one that is not a string, `delete` has a body that is not JSON, `dup` appears under
// two paths, and `/z` is no object. The schema named `a/b~c` needs both pointer escapes to be
// reached.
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
    // Order itself contains no reference, so its expansion must equal the text in the document.
    const json order = orders_doc()["components"]["schemas"]["Order"];
    EXPECT_EQ(create->request_schema, order);
    // Of the three responses, `default` has no content and is left out.
    EXPECT_EQ(create->responses.size(), 2U);
    EXPECT_EQ(create->responses.at("201"), order);
    EXPECT_EQ(create->responses.at("4XX"), (json{{"type", "string"}}));

    // Operations without a usable body schema are still registered, so a lookup can tell them from
    // unknown ones.
    const auto list = registry.operation("orders", "listOrders");
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->request_schema);
    const auto xml_only = registry.operation("orders", "xmlOnly");
    ASSERT_TRUE(xml_only);
    EXPECT_FALSE(xml_only->request_schema);

    for (const char* skipped : {"upper", "traced"}) EXPECT_FALSE(registry.operation("orders", skipped)) << skipped;
    // Document names are case-sensitive.
    EXPECT_FALSE(registry.operation("Orders", "createOrder"));
    // Paths walk in key order: /b comes after /a and wins.
    EXPECT_EQ(registry.operation("orders", "dup")->request_schema, (json{{"type", "number"}}));
}

TEST(OpenApiRegistry, RefusesDocumentsWithoutPathsAndKeepsTheStoredOne) {
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("s", orders_doc()));
    // In turn: no `paths` at all, `paths` of the wrong type, and two documents that are not
    // objects. All must give the same message.
    for (const json& bad : {json{{"openapi", "3"}}, json{{"paths", json::array()}}, json("text"), json(3)}) {
        const auto refused = registry.register_spec("s", bad);
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_EQ(refused.error().message, "OpenAPI doc has no `paths`");
    }
    // A refusal returns before the map is touched, so the first document is still there.
    EXPECT_TRUE(registry.operation("s", "createOrder"));
}

TEST(OpenApiRegistry, ReplacesListsAndRemovesByName) {
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("s", orders_doc()));
    // An empty `paths` object is accepted, and replacing is complete: no operation of the earlier
    // document survives under the name.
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
    // Leading `#` and `/` characters are stripped before the walk, so all three spellings reach
    // the same member.
    for (const char* ref : {"#/components/schemas/Order", "#components/schemas/Order", "/components/schemas/Order"})
        EXPECT_EQ(resolve_schema(json{{"$ref", ref}}, root), order) << ref;
    // `a~1b~0c` decodes to `a/b~c`: `~1` becomes the slash, `~0` the tilde.
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/components/schemas/a~1b~0c"}}, root), (json{{"type", "string"}}));
    // Siblings of a resolved reference are dropped.
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/components/schemas/Order"}, {"description", "x"}}, root), order);

    // Order could be resolved, yet the reference to it under `items` must stay as written, because
    // an unresolvable `$ref` has its whole object copied.
    const json unresolved = {{"$ref", "#/components/schemas/Missing"},
                             {"items", {{"$ref", "#/components/schemas/Order"}}}};
    EXPECT_EQ(resolve_schema(unresolved, root), unresolved);
    // The walk reaches the array `allOf` and stops there, as it steps through objects only; the
    // reference then counts as unresolvable.
    const json array_pointer = {{"$ref", "#/all/allOf/0"}};
    EXPECT_EQ(resolve_schema(array_pointer, json::parse(R"({"all": {"allOf": [{"type": "string"}]}})")), array_pointer);
    // With no leading `#` to strip, the first segment is `other.json#`, which the root lacks.
    // Other documents are not opened.
    const json other_document = {{"$ref", "other.json#/components/schemas/Order"}};
    EXPECT_EQ(resolve_schema(other_document, root), other_document);
    // The number is kept and `items` is expanded, in contrast to the unresolvable case above.
    const json not_string = {{"$ref", 5}, {"items", {{"$ref", "#/components/schemas/Order"}}}};
    EXPECT_EQ(resolve_schema(not_string, root), (json{{"$ref", 5}, {"items", order}}));
}

TEST(ResolveSchema, CyclesDepthAndBudgetGiveEmptyObjects) {
    const json root = json::parse(R"({"defs": {
        "Node": {"type": "object", "properties": {"next": {"$ref": "#/defs/Node"}}},
        "A": {"items": {"$ref": "#/defs/B"}},
        "B": {"items": {"$ref": "#/defs/A"}}}})");
    // Expanding Node puts its reference on the stack; `next` names the same one and is cut to {}
    // after a single round.
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/defs/Node"}}, root),
              (json{{"type", "object"}, {"properties", {{"next", json::object()}}}}));
    // Here the cycle closes over two references: A opens B, B names A again, which leaves two
    // `items` levels around {}.
    EXPECT_EQ(resolve_schema(json{{"$ref", "#/defs/A"}}, root), (json{{"items", {{"items", json::object()}}}}));

    // 70 nested arrays: level 65 and below become {}.
    json deep = "leaf";
    for (int i = 0; i < 70; ++i) deep = json::array({deep});
    json expected = json::object();
    // The outermost array is at depth 0, and depths 0 to 64 are resolved, which makes 65 arrays;
    // the value at depth 65 becomes {}.
    for (int i = 0; i < 65; ++i) expected = json::array({expected});
    EXPECT_EQ(resolve_schema(deep, json::object()), expected);

    // The array itself takes the one step, so both numbers find the budget at zero. No document
    // budget is set here.
    SchemaResolution spent{root, {}, 1};
    EXPECT_EQ(resolve_schema_refs(json::array({1, 2}), spent, 0), (json::array({json::object(), json::object()})));
}

// B0..B16 each name the next object twice, so a full expansion of B0 doubles at every level; `extra` rides along on
// every object of the chain. Every operation answers with B0.
json doubling_doc(int operations, const json& extra) {
    json chain = {{"B17", extra}};
    // Uncut, B0 would hold 2^18 - 1 = 262143 chain objects, each reached by two calls, one for the
    // reference and one for its target. That is far beyond the 200000 steps of one schema, while
    // the nesting stays below the depth limit, so it is the budget that cuts.
    for (int i = 0; i < 17; ++i) {
        json link = extra;
        link["a"] = link["b"] = {{"$ref", fmt::format("#/c/B{}", i + 1)}};
        chain[fmt::format("B{}", i)] = std::move(link);
    }
    const json response = json::parse(R"({"content": {"application/json": {"schema": {"$ref": "#/c/B0"}}}})");
    json paths = json::object();
    for (int i = 0; i < operations; ++i)
        paths[fmt::format("/p{:05}", i)]["get"] = {{"operationId", fmt::format("op{:05}", i)},
                                                   {"responses", {{"200", response}}}};
    return {{"c", std::move(chain)}, {"paths", std::move(paths)}};
}

// What the stored schemas of a document hold, in the document budget's steps: each value, and each started
// 64 bytes of its text and of its member names.
std::uint64_t held_steps(const json& value) {
    const auto text = [](const std::string& t) { return (t.size() + kSchemaTextStepBytes - 1) / kSchemaTextStepBytes; };
    std::uint64_t steps = 1;
    if (value.is_string()) steps += text(value.get_ref<const std::string&>());
    if (value.is_array())
        for (const auto& element : value) steps += held_steps(element);
    if (value.is_object())
        for (const auto& [key, member] : value.items()) steps += text(key) + held_steps(member);
    return steps;
}

// `operations` must be the number given to `doubling_doc`: each lookup is used without a check
// that it found something.
std::uint64_t stored_steps(const OpenApiRegistry& registry, const std::string& name, int operations) {
    std::uint64_t steps = 0;
    for (int i = 0; i < operations; ++i) {
        const auto op = registry.operation(name, fmt::format("op{:05}", i));
        for (const auto& [key, schema] : op->responses) steps += held_steps(schema);
    }
    return steps;
}

// Each schema alone stays within its own budget, yet a thousand of them over a doubling chain would hold
// gigabytes: the document's budget stops that, and the schemas resolved first are as they would be alone.
TEST(OpenApiRegistry, ManySchemasShareTheDocumentBudget) {
    constexpr int kOperations = 1000;
    const json doc = doubling_doc(kOperations, json::object());
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("chain", doc));
    // One step per schema is its own place in the operation, which no budget pays for.
    EXPECT_LE(stored_steps(registry, "chain", kOperations), kDocumentStepBudget + kOperations);
    // The lone schema is resolved without a document budget, so equality shows that the first
    // operation was cut by its own schema limit and by nothing else.
    EXPECT_EQ(registry.operation("chain", "op00000")->responses.at("200"),
              resolve_schema(json{{"$ref", "#/c/B0"}}, doc));
    // By the last operation the document's budget is at zero, and resolving returns {} at once.
    EXPECT_EQ(registry.operation("chain", "op00999")->responses.at("200"), json::object());
}

// The schema's own step count leaves scalar members, text and plain copies of unresolved references free; the
// document's budget counts what they put into the result.
TEST(OpenApiRegistry, DocumentBudgetCountsWhatIsCopied) {
    // Each copy of these members costs 400 document steps, a place and a name for each of 200, but
    // no schema step, since scalar members are copied without a call.
    json scalars = json::object();
    for (int i = 0; i < 200; ++i) scalars[fmt::format("n{:03}", i)] = i;
    // Copied whole as unresolvable: 3 steps for the `$ref` member, 2 for `pad` and 200 for its
    // elements, 205 in all, against a single schema step.
    json unresolved = {{"$ref", "#/missing"}, {"pad", json::array()}};
    for (int i = 0; i < 200; ++i) unresolved["pad"].push_back(i);
    const struct {
        const char* name;
        json extra;
    } cases[] = {
        {"scalar members", scalars},
        {"long text", {{"description", std::string(4096, 'x')}}},
        {"unresolved reference", {{"x", unresolved}}},
    };
    constexpr int kOperations = 20;
    for (const auto& c : cases) {
        OpenApiRegistry registry;
        ASSERT_TRUE(registry.register_spec("chain", doubling_doc(kOperations, c.extra))) << c.name;
        EXPECT_LE(stored_steps(registry, "chain", kOperations), kDocumentStepBudget + kOperations) << c.name;
        // With such extras the first schema uses up the 2000000 document steps before its own
        // 200000, so twenty operations are plenty for the last to come out empty.
        EXPECT_EQ(registry.operation("chain", "op00019")->responses.at("200"), json::object()) << c.name;
    }
}

TEST(CheckOpenApiRequest, UnknownOperationSchemaAndViolation) {
    OpenApiRegistry registry;
    ASSERT_TRUE(registry.register_spec("orders", orders_doc()));
    const auto unknown = check_openapi_request(registry, "orders", "nope", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "OpenAPI op 'orders#nope' not loaded");
    // `listOrders` has no request schema, so a plain string passes as its body.
    EXPECT_TRUE(check_openapi_request(registry, "orders", "listOrders", "anything"));
    EXPECT_TRUE(check_openapi_request(registry, "orders", "createOrder", json{{"id", 1}}));
    // The same operation accepted an integer id just above, so the violation comes from the
    // value's type alone.
    const auto invalid = check_openapi_request(registry, "orders", "createOrder", json{{"id", "x"}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "request body invalid: expected type `integer`, got string");
}

}  // namespace
}  // namespace kelm::pipeline::openapi
