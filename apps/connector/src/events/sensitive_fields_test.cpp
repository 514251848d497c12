#include "events/sensitive_fields.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::events {
namespace {

using nlohmann::json;

std::vector<std::string> joined(const json& schema) {
    auto paths = sensitive_field_paths(schema);
    EXPECT_TRUE(paths) << paths.error().message;
    std::vector<std::string> out;
    if (paths)
        for (const auto& p : *paths) out.push_back(join_field_path(p));
    return out;
}

// A schema object `levels` levels below the root, reached through nested
// `properties` named "p", marked sensitive.
json nested_sensitive(int levels) {
    json node = {{"x-sensitive", true}};
    for (int i = 0; i < levels; ++i) node = {{"properties", {{"p", node}}}};
    return node;
}

// A reference reaches its target however the schema checker reads it: a
// percent-encoded pointer or an anchor name, so that no field it checks
// escapes the masking.
TEST(SensitiveFieldPaths, ReferencesReadAsTheSchemaCheckerReadsThem) {
    const char* const person = R"({"type":"object","properties":{"email":{"type":"string","x-sensitive":true}}})";
    // The person schema with `member` set to `name`: an anchor's two forms.
    const auto marked_with = [&](const char* member, const char* name) {
        json anchored = json::parse(person);
        anchored[member] = name;
        return anchored;
    };
    const struct {
        const char* name;
        json defs;
        const char* ref;
    } cases[] = {
        {"a plain pointer", {{"p", json::parse(person)}}, "#/$defs/p"},
        {"a percent-encoded pointer", {{"p", json::parse(person)}}, "#/%24defs/p"},
        {"an escaped name, percent-encoded", {{"a/b", json::parse(person)}}, "#/$defs/a%7E1b"},
        {"an anchor", {{"p", marked_with("$anchor", "person")}}, "#person"},
        {"a dynamic anchor", {{"p", marked_with("$dynamicAnchor", "person")}}, "#person"},
        {"an older draft's anchor, an $id of a fragment", {{"p", marked_with("$id", "#person")}}, "#person"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json schema = {{"$defs", c.defs}, {"properties", {{"buyer", {{"$ref", c.ref}}}}}};
        EXPECT_EQ(joined(schema), std::vector<std::string>{"buyer.email"});
    }
}

// A card number marked sensitive behind the anchor "pan", `levels` `$defs`
// deep, and a property referring to it.
json anchored_defs(int levels) {
    json node = {{"pan", {{"$anchor", "pan"}, {"type", "string"}, {"x-sensitive", true}}}};
    for (int i = 0; i < levels; ++i) node = {{"l", {{"$defs", node}}}};
    return {{"$defs", node}, {"properties", {{"card", {{"$ref", "#pan"}}}}}};
}

// What the walk cannot follow the checker may still check: a resource of
// its own below the root, or a reference out of the root. The type check
// refuses what is named here.
TEST(SensitiveFieldPaths, NamesWhatItCannotFollow) {
    const json email = {{"type", "object"}, {"properties", {{"email", {{"type", "string"}, {"x-sensitive", true}}}}}};
    json resource = email;
    resource["$id"] = "https://example.com/c";
    const json inner = {{"$id", "https://example.com/c"},
                        {"$defs", {{"mail", {{"type", "string"}, {"x-sensitive", true}}}}},
                        {"properties", {{"email", {{"$ref", "#/$defs/mail"}}}}}};
    const struct {
        const char* name;
        json schema;
        std::optional<std::string> unfollowed;
    } cases[] = {
        {"a reference by a resource's id",
         {{"$defs", {{"c", resource}}}, {"properties", {{"customer", {{"$ref", "https://example.com/c"}}}}}},
         "the `$ref` \"https://example.com/c\""},
        {"a pointer into a resource of its own",
         {{"$defs", {{"c", inner}}}, {"properties", {{"customer", {{"$ref", "#/$defs/c"}}}}}},
         "an `$id` below the root"},
        {"a dynamic reference", {{"properties", {{"customer", {{"$dynamicRef", "#node"}}}}}}, "a `$dynamicRef`"},
        {"the root's own id", {{"$id", "https://example.com/order"}, {"properties", {{"buyer", email}}}}, std::nullopt},
        {"the root's id reached again through #",
         {{"$id", "https://example.com/tree"},
          {"properties", {{"buyer", email}, {"children", {{"type", "array"}, {"items", {{"$ref", "#"}}}}}}}},
         std::nullopt},
        {"an unvisited resource", {{"$defs", {{"c", resource}}}, {"properties", {{"buyer", email}}}}, std::nullopt},
        {"an anchor within the walk's depth", anchored_defs(5), std::nullopt},
        {"an anchor deeper than the walk reads", anchored_defs(7),
         "the `$ref` \"#pan\", whose target the walk does not reach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfollowed_reference(c.schema), c.unfollowed);
    }
}

TEST(SensitiveFieldPaths, WalksRefsCombinatorsPropertiesAndItemsInThatOrder) {
    struct Case {
        const char* name;
        json schema;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"one marked property",
         json::parse(R"({"type":"object","properties":{"email":{"type":"string","x-sensitive":true},
           "phone":{"type":"string"}}})"),
         {"email"}},
        {"a marked root is not a field, and hides what is below it",
         json::parse(R"({"x-sensitive":true,"properties":{"email":{"x-sensitive":true}}})"),
         {}},
        {"false, \"yes\" and 1 do not mark; the walk goes on below them",
         json::parse(R"({"properties":{"customer":{"x-sensitive":false,"properties":{"tax_id":{"x-sensitive":true}}},
           "odd":{"x-sensitive":"yes"},"one":{"x-sensitive":1}}})"),
         {"customer.tax_id"}},
        {"array items add an items step",
         json::parse(
             R"({"properties":{"lines":{"type":"array","items":{"properties":{"sku":{"x-sensitive":true}}}}}})"),
         {"lines[].sku"}},
        {"the array form of items is not walked",
         json::parse(R"({"properties":{"t":{"items":[{"x-sensitive":true}],"prefixItems":[{"x-sensitive":true}]}}})"),
         {}},
        {"a local reference is followed with the same path",
         json::parse(R"({"$defs":{"person":{"properties":{"email":{"x-sensitive":true}}}},
           "properties":{"buyer":{"$ref":"#/$defs/person"}}})"),
         {"buyer.email"}},
        {"remote and unresolved references add nothing",
         json::parse(R"({"$defs":{"p":{"x-sensitive":true}},"properties":{
           "a":{"$ref":"https://example.com/s#/$defs/p"},"b":{"$ref":"#/$defs/missing"},"c":{"$ref":"#/$defs/~2"},
           "d":{"$ref":"#anchor"},"e":{"$ref":7}}})"),
         {}},
        {"allOf before properties: listed twice, allOf first",
         json::parse(R"({"properties":{"email":{"x-sensitive":true}},
           "allOf":[{"properties":{"email":{"x-sensitive":true}}}]})"),
         {"email", "email"}},
        {"$ref, then allOf, anyOf, oneOf, then properties by byte order, then items",
         json::parse(R"({"$ref":"#/$defs/r","$defs":{"r":{"properties":{"r":{"x-sensitive":true}}}},
           "oneOf":[{"properties":{"o":{"x-sensitive":true}}}],"anyOf":[{"properties":{"y":{"x-sensitive":true}}}],
           "allOf":[{"properties":{"l":{"x-sensitive":true}}}],
           "items":{"x-sensitive":true},
           "properties":{"b":{"x-sensitive":true},"B":{"x-sensitive":true},"a":{"x-sensitive":true}}})"),
         {"r", "l", "y", "o", "B", "a", "b", "[]"}},
        {"keywords that are not walked",
         json::parse(R"({"patternProperties":{"x":{"x-sensitive":true}},"additionalProperties":{"x-sensitive":true},
           "not":{"properties":{"n":{"x-sensitive":true}}},"if":{"properties":{"i":{"x-sensitive":true}}},
           "definitions":{"d":{"properties":{"d":{"x-sensitive":true}}}}})"),
         {}},
        {"a mark 12 levels below the root is found", nested_sensitive(12), {"p.p.p.p.p.p.p.p.p.p.p.p"}},
        {"a mark 13 levels below the root is not examined", nested_sensitive(13), {}},
        {"a schema that is not an object", json(true), {}},
        {"an array schema", json::array({json{{"x-sensitive", true}}}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(c.schema), c.expected) << c.name;
}

TEST(SensitiveFieldPaths, CountsEveryVisitTowardsTheDepth) {
    // Each hop through $ref and allOf is a level of its own: the root, the
    // allOf branch (1), its $ref target (2), the property (3).
    const json schema = json::parse(R"({"$defs":{"t":{"properties":{"x":{"x-sensitive":true}}}},
      "allOf":[{"$ref":"#/$defs/t"}]})");
    EXPECT_EQ(joined(schema), std::vector<std::string>{"x"});
    // Twelve levels of allOf leave the property at level 13.
    json deep = {{"properties", {{"x", {{"x-sensitive", true}}}}}};
    for (int i = 0; i < 12; ++i) deep = {{"allOf", json::array({deep})}};
    EXPECT_EQ(joined(deep), std::vector<std::string>{});
}

TEST(SensitiveFieldPaths, RefusesASchemaThatBranchesBackToItsRootBeyondTheBudget) {
    // Every property refers to the root: two levels per hop, eight ways
    // each, so the walk to depth 12 would visit more than 8^6 objects.
    const json schema = json::parse(R"({"properties":{"a":{"$ref":"#"},"b":{"$ref":"#"},"c":{"$ref":"#"},
      "d":{"$ref":"#"},"e":{"$ref":"#"},"f":{"$ref":"#"},"g":{"$ref":"#"},"h":{"$ref":"#"},"s":{"x-sensitive":true}}})");
    auto paths = sensitive_field_paths(schema);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, "`schema` is too recursive to list its personal-data fields");

    // A self-reference that stays small is walked to the depth limit.
    const json once = json::parse(R"({"properties":{"next":{"$ref":"#"},"email":{"x-sensitive":true}}})");
    const auto found = joined(once);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "email");
    EXPECT_EQ(found.back(), "next.next.next.next.next.email");

    // The budget counts visited objects: a walk of exactly that many passes.
    const json flat = json::parse(R"({"properties":{"a":{},"b":{"x-sensitive":true}}})");
    EXPECT_TRUE(sensitive_field_paths(flat, 3));
    EXPECT_FALSE(sensitive_field_paths(flat, 2));
}

// A small schema reaching one long-named property by thousands of routes
// (six branches back to itself at every level) lists the name each time:
// past the bytes one walk may list, it is refused as too recursive.
TEST(SensitiveFieldPaths, ListsNoMoreNamesThanASchemaMayHold) {
    const auto fan_out = [](std::size_t branches, std::size_t name_length) {
        json any = json::array();
        for (std::size_t i = 0; i < branches; ++i) any.push_back({{"$ref", "#/$defs/n"}});
        return json{
            {"$defs",
             {{"n", {{"anyOf", any}, {"properties", {{std::string(name_length, 'a'), {{"x-sensitive", true}}}}}}}}},
            {"$ref", "#/$defs/n"}};
    };
    const struct {
        std::size_t branches;
        std::size_t name_length;
        bool listed;
    } cases[] = {{6, 10, true}, {6, 1000, false}, {6, 20000, false}, {1, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} branches, a name of {}", c.branches, c.name_length));
        const auto paths = sensitive_field_paths(fan_out(c.branches, c.name_length));
        ASSERT_EQ(paths.has_value(), c.listed);
        if (!c.listed) {
            EXPECT_EQ(paths.error().message, "`schema` is too recursive to list its personal-data fields");
            continue;
        }
        std::size_t bytes = 0;
        for (const auto& path : *paths)
            for (const auto& step : path) bytes += step.member.size() + 1;
        EXPECT_LE(bytes, kSensitivePathBytes);
    }
}

}  // namespace
}  // namespace kelm::events
