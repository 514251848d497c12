/*
 * Checks what the dedupe settings check keeps from a valid node and which message it gives for an
 * invalid one. Settings are written as YAML and go through the real reader first, so the tests
 * cover the reader's result and the check together.
 */
#include "nodes/dedupe/dedupe_node_check.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::dedupe {
namespace {

using core::test_support::read_yaml;

// The prefix keeps a reading failure apart from a refusal by the check, whose messages are
// compared unprefixed.
Result<PreparedDedupeSettings> check_yaml(std::string_view yaml) {
    auto spec = read_yaml<DedupeNodeSpec>(yaml);
    if (!spec) return fail("unreadable: " + spec.error().message);
    return check_dedupe_node(*spec);
}

TEST(CheckDedupeNode, KeepsTheKeyTtlAndScope) {
    auto plain = check_yaml("{id: d1, key: '${order.id}'}");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->key.placeholder_count(), 1u);
    EXPECT_EQ(plain->ttl, std::chrono::seconds(604800));
    EXPECT_EQ(plain->scope, "d1");

    // Literal text around placeholders does not add to their count, and the scope loses its outer
    // blanks.
    auto given = check_yaml("{id: d1, key: 'ord-${order.id}-${line}', ttl: 36h, scope: ' shared '}");
    ASSERT_TRUE(given) << given.error().message;
    EXPECT_EQ(given->key.placeholder_count(), 2u);
    EXPECT_EQ(given->ttl, std::chrono::seconds(36 * 3600));
    EXPECT_EQ(given->scope, "shared");

    // A bare number is taken as seconds, and a scope of blanks alone falls back to the node id.
    auto seconds = check_yaml("{id: d1, key: '${k}', ttl: 90, scope: '  '}");
    ASSERT_TRUE(seconds);
    EXPECT_EQ(seconds->ttl, std::chrono::seconds(90));
    EXPECT_EQ(seconds->scope, "d1");
}

// The first failing rule wins, in the order key, ttl, scope.
TEST(CheckDedupeNode, RefusesWithTheFirstFailingRule) {
    // One past the limit and exactly at it, to try both sides of the bound.
    const std::string long_scope(129, 's');
    const std::string at_limit(128, 's');
    struct Case {
        std::string yaml;
        std::string_view expected;  // "ok" or the message
    };
    // Some rows break two rules at once to pin the order: ' x ' with a ttl of 0 reports the key,
    // and 10x with the 129-byte scope reports the ttl.
    const Case cases[] = {
        {"{id: d, key: '${order.id}', scope: " + at_limit + "}", "ok"},
        {"{id: d, key: order-id}", "`key` 'order-id' has no ${path} placeholder: every record would share one key"},
        // Taken as written: the quoted key keeps its blanks.
        {"{id: d, key: ' x ', ttl: 0}", "`key` ' x ' has no ${path} placeholder: every record would share one key"},
        {"{id: d, key: '${order.id', ttl: 0}", "`key` has an unterminated `${` in '${order.id'"},
        {"{id: d, key: '${ }'}", "`key` has an empty `${}` placeholder in '${ }'"},
        {"{id: d, key: '${k}', ttl: 10x, scope: " + long_scope + "}",
         "`ttl` '10x' is not a duration like 7d, 36h, 90m, 30s or seconds"},
        {"{id: d, key: '${k}', ttl: 0}", "`ttl` must be between 1 second and 366 days"},
        {"{id: d, key: '${k}', ttl: 367d}", "`ttl` must be between 1 second and 366 days"},
        {"{id: d, key: '${k}', scope: " + long_scope + "}", "`scope` is longer than 128 characters"},
    };
    // Success is compared as the text ok, so a row that passes or fails unexpectedly shows both
    // texts along with its YAML.
    for (const auto& c : cases) {
        auto r = check_yaml(c.yaml);
        EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.yaml;
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::dedupe
