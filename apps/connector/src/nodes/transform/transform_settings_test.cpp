/*
 * Pins the settings of a transform node from reading to interpretation. The first tests feed JSON
 * and YAML through the record reader and compare the result with the struct, the written JSON or
 * the refusal message. The last one builds the struct directly and asks `transform_backend` and
 * `transform_on_error` what its words mean. The split matters: the reader takes whatever text it
 * finds, and an unknown word only gets its fallback later.
 */
#include "nodes/transform/transform_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::transform {
namespace {

// The members are read by name and, in the array form, by position: the
// declared order is part of the settings' form.
TEST(TransformNodeSpec, DeclaresItsMembersInOrder) {
    // Positional reading and the struct's aggregate initialisers both lean on this order, so
    // moving a member changes what an existing array means.
    const auto& names = core::record_detail::field_names<TransformNodeSpec>();
    EXPECT_EQ(names, (std::vector<std::string_view>{"id", "backend", "script", "script_inline", "on_error"}));
}

TEST(TransformNodeSpec, ReadsTheArrayForm) {
    // Four elements for five members: the explicit null and the missing tail both end as nullopt,
    // so `script` and `on_error` compare equal to absent ones.
    auto v = core::read_json_value<TransformNodeSpec>(nlohmann::json::parse(R"(["t","dsl",null,"x"])"));
    ASSERT_TRUE(v) << v.error().with_path();
    EXPECT_EQ(*v, (TransformNodeSpec{"t", "dsl", std::nullopt, "x", std::nullopt}));
    // An empty array lacks even the required `id`, and the message counts all five members.
    auto missing = core::read_json_value<TransformNodeSpec>(nlohmann::json::parse(R"([])"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "invalid length 0, expected struct TransformNodeSpec with 5 elements");
}

// Written back, every member appears and an absent one is null, so that a
// flow document keeps the node's full shape.
TEST(TransformNodeSpec, WritesEveryMemberBackAbsentOnesAsNull) {
    // Each pair is an input and the JSON written from it. " DSL " and "Skip" come back untouched
    // because trimming, lower-casing and fallback happen outside the reader.
    core::test_support::expect_forms<TransformNodeSpec>({
        {R"({"id": "t", "backend": "dsl", "script": "a.dsl", "script_inline": "keep x", "on_error": "drop"})",
         R"({"id":"t","backend":"dsl","script":"a.dsl","script_inline":"keep x","on_error":"drop"})"},
        {R"({"type": "transform", "id": "t", "x": 3})",
         R"({"id":"t","backend":null,"script":null,"script_inline":null,"on_error":null})"},
        {R"({"id": "t", "backend": " DSL ", "script": null, "on_error": "Skip"})",
         R"({"id":"t","backend":" DSL ","script":null,"script_inline":null,"on_error":"Skip"})"},
        {R"(["t", null, null, "keep x", "fail"])",
         R"({"id":"t","backend":null,"script":null,"script_inline":"keep x","on_error":"fail"})"},
    });
    // A YAML `~` reads as absent, and the `|` block keeps its final line break, so the script ends
    // in "\n".
    core::test_support::expect_values<TransformNodeSpec>({
        {"id: t\nbackend: ~\nscript_inline: |\n  when x > 1\n",
         R"({"id":"t","backend":null,"script":null,"script_inline":"when x > 1\n","on_error":null})"},
    });
}

TEST(TransformNodeSpec, RefusesWithTheReadersMessages) {
    // An array of six elements is refused rather than cut to five, whereas unknown members of an
    // object pass.
    core::test_support::expect_form_errors<TransformNodeSpec>({
        {R"({"backend": "dsl"})", "missing field `id`"},
        {R"({"id": "t", "script": "a", "script": "b"})", "duplicate field `script`"},
        {R"({"id": "t", "on_error": 5})", "on_error: invalid type: integer `5`, expected a string"},
        {R"({"id": "t", "script_inline": ["keep x"]})", "script_inline: invalid type: sequence, expected a string"},
        {R"(["t", null, null, null, null, null])", "invalid length 6, expected fewer elements in array",
         "trailing characters"},
    });
}

// No word is refused: unknown ones fall back to JavaScript and passthrough.
TEST(TransformNodeSpec, ReadsBackendAndOnErrorWordsWithFallbacks) {
    struct Case {
        std::optional<std::string> word;
        TransformBackend backend;
        TransformOnError on_error;
    };
    const Case cases[] = {
        {std::nullopt, TransformBackend::js, TransformOnError::passthrough},
        {"DSL ", TransformBackend::dsl, TransformOnError::passthrough},
        {"python", TransformBackend::js, TransformOnError::passthrough},
        {"Fail", TransformBackend::js, TransformOnError::fail},
        {" drop\t", TransformBackend::js, TransformOnError::drop},
        {"skip", TransformBackend::js, TransformOnError::passthrough},
        {"", TransformBackend::js, TransformOnError::passthrough},
    };
    for (const auto& c : cases) {
        // One word goes into both settings, so each row also shows that they are read apart:
        // "Fail" is unknown as a backend and gives js, yet selects fail for `on_error`.
        TransformNodeSpec spec{"t", c.word, std::nullopt, std::nullopt, c.word};
        EXPECT_EQ(transform_backend(spec), c.backend) << c.word.value_or("<absent>");
        EXPECT_EQ(transform_on_error(spec), c.on_error) << c.word.value_or("<absent>");
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::transform
