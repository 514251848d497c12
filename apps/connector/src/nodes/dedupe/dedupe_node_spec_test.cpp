#include "nodes/dedupe/dedupe_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::dedupe {
namespace {

using core::test_support::expect_errors;
using core::test_support::expect_errors_without_position;
using core::test_support::expect_round_trips;

TEST(DedupeNodeSpec, ReadsBothFormsAndWritesOnlyGivenOptionalMembersBack) {
    expect_round_trips<DedupeNodeSpec>({
        // `on_missing` is always written, its default included.
        {"{id: d, key: '${order.id}'}", R"({"id":"d","key":"${order.id}","on_missing":"fail"})"},
        {"{id: d, key: '${a}-${b}', ttl: 3600, scope: orders, on_missing: pass}",
         R"({"id":"d","key":"${a}-${b}","ttl":3600,"scope":"orders","on_missing":"pass"})"},
        // A duration text is kept as written; its meaning is checked when the flow compiles.
        {"{id: d, key: '${k}', ttl: ' 7d '}", R"({"id":"d","key":"${k}","ttl":" 7d ","on_missing":"fail"})"},
        {"{id: d, key: '${k}', ttl: '3600'}", R"({"id":"d","key":"${k}","ttl":"3600","on_missing":"fail"})"},
        // Null counts as absent; the node's `type` and unknown members pass unread.
        {"{type: dedupe, id: d, key: '${k}', ttl: ~, scope: null, x: 1}",
         R"({"id":"d","key":"${k}","on_missing":"fail"})"},
        // The array form, in the order of the members.
        {"[d, '${k}', 60, ~, pass]", R"({"id":"d","key":"${k}","ttl":60,"on_missing":"pass"})"},
        {"[d, '${k}']", R"({"id":"d","key":"${k}","on_missing":"fail"})"},
    });
}

TEST(DedupeNodeSpec, RefusesMissingDuplicateAndUnknownValues) {
    expect_errors<DedupeNodeSpec>({
        {"{key: '${k}'}", "missing field `id` at line 1 column 7"},
        {"{id: d}", "missing field `key` at line 1 column 6"},
        {"{id: d, key: '${k}', key: '${j}'}", "duplicate field `key` at line 1 column 27"},
        {"{id: d, key: '${k}', on_missing: drop}",
         "on_missing: unknown variant `drop`, expected `fail` or `pass` at line 1 column 34"},
        {"{id: d, key: '${k}', on_missing: Pass}",
         "on_missing: unknown variant `Pass`, expected `fail` or `pass` at line 1 column 34"},
    });
    // The reader's own type errors, shown without their position.
    expect_errors_without_position<DedupeNodeSpec>({
        {"{id: d, key: '${k}', on_missing: ~}", "on_missing: invalid type: null, expected enum OnMissing"},
        {"{id: d, key: '${k}', ttl: -5}", "ttl: data did not match any variant of untagged enum Ttl"},
        {"{id: d, key: '${k}', ttl: 1.5}", "ttl: data did not match any variant of untagged enum Ttl"},
        // `key` reads like a secret's name: the message leaves the value out.
        {"{id: d, key: 7}", "key: invalid type: integer, expected a string"},
        {"{id: d, key: '${k}', scope: [a]}", "scope: invalid type: sequence, expected a string"},
    });
    auto json_dup = core::read_json_text<DedupeNodeSpec>(R"({"id":"d","key":"${k}","ttl":1,"ttl":2})");
    ASSERT_FALSE(json_dup);
    EXPECT_EQ(json_dup.error().with_path(), "duplicate field `ttl` at line 1 column 36");
}

TEST(DedupeNodeSpec, ScopeIsTrimmedBoundedAndFallsBackToTheNodeId) {
    const std::string at_limit(128, 's');
    // 65 two-byte characters: the limit counts bytes.
    std::string wide;
    for (int i = 0; i < 65; ++i) wide += "\xC3\xA9";
    struct Case {
        std::optional<std::string> scope;
        std::string expected;  // the scope, or the error
    };
    const Case cases[] = {
        {std::nullopt, "node-1"},
        {"", "node-1"},
        {" \t\u00a0", "node-1"},
        {"  shared ", "shared"},
        {at_limit, at_limit},
        {" " + at_limit + " ", at_limit},
        {at_limit + "s", "`scope` is longer than 128 characters"},
        {wide, "`scope` is longer than 128 characters"},
    };
    for (const auto& c : cases) {
        DedupeNodeSpec spec{"node-1", "${k}", std::nullopt, c.scope, OnMissing::fail};
        auto scope = dedupe_scope(spec);
        EXPECT_EQ(scope ? *scope : scope.error().message, c.expected) << c.scope.value_or("<absent>");
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::dedupe
