/*
 * Exercises the key classifier alone and then the whole reader that uses it. The documents are
 * inline YAML, so the line and column in an expected message can be counted in the string beside
 * it. The reader tests show that known members are read and unknown ones dropped, while composite
 * keys and repeated members are errors.
 */
#include "pipeline/pipeline_spec_field.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/yaml_document.hpp"

namespace kelm::pipeline {
namespace {

using Field = PipelineSpecField;

TEST(PipelineSpecField, ClassifiesKeysByTheirText) {
    // Each document holds one entry whose key is classified.
    struct Case {
        std::string yaml;
        std::optional<Field::Value> expected;  // none: an error
        std::string error;
    };
    // Quoting makes no difference to a key, but letter case does. In `? [id]` the `[` stands at
    // column 3, the position the error gives.
    const std::vector<Case> cases = {
        {"id: 1", Field::id, ""},
        {"entry: 1", Field::entry, ""},
        {"nodes: 1", Field::nodes, ""},
        {"edges: 1", Field::edges, ""},
        {"\"id\": 1", Field::id, ""},
        {"'edges': 1", Field::edges, ""},
        {"Id: 1", Field::ignore, ""},
        {"note: 1", Field::ignore, ""},
        {"5: 1", Field::ignore, ""},
        {"? [id]\n: 1", std::nullopt, "invalid type: sequence, expected field identifier at line 1 column 3"},
        {"? {id: 1}\n: 1", std::nullopt, "invalid type: map, expected field identifier at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto doc = core::parse_yaml_document(c.yaml);
        ASSERT_TRUE(doc.has_value()) << c.yaml;
        const YAML::Node& root = doc->root();
        auto got = Field::from_yaml_key(root.begin()->first, doc->text().get());
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().message;
            EXPECT_EQ(Field::Value(*got), *c.expected) << c.yaml;
        } else {
            ASSERT_FALSE(got.has_value()) << c.yaml;
            EXPECT_EQ(got.error().message, c.error) << c.yaml;
        }
    }
}

TEST(PipelineSpecField, AliasKeyStandsForTheNodeItNames) {
    auto doc = core::parse_yaml_document("a: &k entry\n*k : start\n");
    ASSERT_TRUE(doc.has_value());
    auto it = doc->root().begin();
    // The first entry only defines the anchor; the second has `*k` as its key, which resolves to
    // the scalar `entry`.
    ++it;
    auto got = Field::from_yaml_key(it->first, doc->text().get());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Field::Value(*got), Field::entry);
}

TEST(PipelineSpecYaml, ReadsKnownMembersAndSkipsTheRest) {
    // `note`, `Id`, `7` and `true` are the keys to skip: an unknown word, a wrong letter case, a
    // number and a boolean.
    auto doc = core::parse_yaml_document(
        "id: p1\n\"entry\": n1\nnodes: []\nedges:\n  - {from: a, to: b}\nnote: {any: [thing]}\nId: other\n7: x\n"
        "true: y\n");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    auto spec = read_pipeline_spec_yaml(*doc);
    ASSERT_TRUE(spec.has_value()) << spec.error().with_path();
    EXPECT_EQ(spec->id, "p1");
    EXPECT_EQ(spec->entry, "n1");
    EXPECT_TRUE(spec->nodes.empty());
    ASSERT_TRUE(spec->edges.has_value());
    // The edge gives no port, so the middle member takes its default "out".
    EXPECT_EQ(*spec->edges, (std::vector<Edge>{Edge{"a", "out", "b"}}));
}

TEST(PipelineSpecYaml, RefusesCompositeKeysAndRepeatedMembers) {
    // The positions point at different things: column 3 of `? [x]` is the key itself, while column
    // 7 of `'id': q` is the value of the second entry. The quoted spelling still counts as the
    // same member, since keys are compared by their text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"id: p\n? [x]\n: 1\n", "invalid type: sequence, expected field identifier at line 2 column 3"},
        {"id: p\n'id': q\n", "duplicate field `id` at line 2 column 7"},
    };
    for (const auto& [yaml, message] : cases) {
        auto doc = core::parse_yaml_document(yaml);
        ASSERT_TRUE(doc.has_value()) << yaml;
        auto spec = read_pipeline_spec_yaml(*doc);
        ASSERT_FALSE(spec.has_value()) << yaml;
        EXPECT_EQ(spec.error().message, message) << yaml;
    }
}

}  // namespace
}  // namespace kelm::pipeline
