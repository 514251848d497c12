/*
 * Pins how AiConfig is read from YAML and written as JSON: the defaults, the values at the edge of
 * their range, and the wording and position of errors.
 */
#include "core/core_test_support.hpp"

#include "ai/ai_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::ai {
namespace {

using core::test_support::yaml_error;
using core::test_support::yaml_value;

TEST(AiConfigRead, DefaultsAndValues) {
    // An unset api_key is left out of the JSON, not written as null; an empty mapping reads the
    // same as a default object.
    constexpr std::string_view golden =
        R"({"enabled":false,"base_url":"https://api.openai.com/v1","model":"gpt-4o-mini","max_tokens":4096})";
    EXPECT_EQ(core::write_json_text(AiConfig{}), golden);
    EXPECT_EQ(core::write_json_text(yaml_value<AiConfig>("{}")), golden);
    EXPECT_FALSE(yaml_value<std::optional<AiConfig>>("~").has_value());

    // Null is accepted for the optional api_key, and the undeclared key `temperature` is ignored
    // without an error.
    const auto on = yaml_value<AiConfig>("enabled: true\napi_key: ~\ntemperature: 2");
    EXPECT_TRUE(on.enabled);
    EXPECT_FALSE(on.api_key.has_value());
    // Empty strings are kept, not replaced by the defaults; the `${OPENAI_KEY}` text comes through
    // unexpanded; 4294967295 is the largest u32.
    const auto full = yaml_value<AiConfig>("base_url: ''\nmodel: ''\napi_key: ${OPENAI_KEY}\nmax_tokens: 4294967295");
    EXPECT_EQ(full.base_url, "");
    EXPECT_EQ(full.model, "");
    EXPECT_EQ(full.api_key, "${OPENAI_KEY}");
    EXPECT_EQ(full.max_tokens, 4294967295u);
}

TEST(AiConfigRead, ValueRules) {
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    // Values under names that look secret are not echoed, so these are
    // matched on the kind of error and what was expected.
    const Case hidden[] = {
        {"max_tokens: 4294967296", "max_tokens: invalid value: integer"},
        {"max_tokens: -1", "max_tokens: invalid value: integer"},
        {"max_tokens: '100'", "max_tokens: invalid type: string"},
        {"max_tokens: 100.0", "max_tokens: invalid type: floating point"},
    };
    for (const auto& c : hidden) {
        const std::string message = yaml_error<AiConfig>(c.yaml);
        EXPECT_TRUE(message.starts_with(c.message)) << c.yaml << " -> " << message;
        // "max_tokens: " takes 12 characters, so the value starts at column 13 in each of these
        // cases.
        EXPECT_TRUE(message.ends_with(", expected u32 at line 1 column 13")) << c.yaml << " -> " << message;
    }
    // Null is refused for a plain string, unlike for api_key, and a repeated key is an error even
    // when both values agree.
    const Case cases[] = {
        {"model: ~", "model: invalid type: null, expected a string at line 1 column 8"},
        {"base_url: 5", "base_url: invalid type: integer `5`, expected a string at line 1 column 11"},
        {"enabled: 'true'", "enabled: invalid type: string \"true\", expected a boolean at line 1 column 10"},
        {"model: a\nmodel: a", "duplicate field `model` at line 2 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<AiConfig>(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kelm::ai
