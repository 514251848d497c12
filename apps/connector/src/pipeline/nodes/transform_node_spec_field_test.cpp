/*
 * Checks the mapping between setting names and field values in both directions, then uses it the
 * way a reader would. The first two tests cover exact matching and the agreement of enum order
 * with name order. The last one walks a parsed JSON object and sorts its members into taken and
 * skipped by the result of visit_str.
 */
#include "pipeline/nodes/transform_node_spec_field.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::nodes {
namespace {

using Field = TransformNodeSpecField;

TEST(TransformNodeSpecField, PlacesTheFiveMembersAndIgnoresEveryOtherName) {
    struct Case {
        std::string_view name;
        Field::Value expected;
    };
    // The near misses show that nothing is normalised: letter case, camel case, a hyphen, a
    // trailing space and a cut-off name all end in Ignore.
    const Case cases[] = {
        {"id", Field::Id},
        {"backend", Field::Backend},
        {"script", Field::Script},
        {"script_inline", Field::ScriptInline},
        {"on_error", Field::OnError},
        {"type", Field::Ignore},
        {"flow", Field::Ignore},
        {"ID", Field::Ignore},
        {"Script", Field::Ignore},
        {"scriptInline", Field::Ignore},
        {"script-inline", Field::Ignore},
        {"on_error ", Field::Ignore},
        {"scrip", Field::Ignore},
        {"", Field::Ignore},
    };
    for (const auto& c : cases) EXPECT_EQ(Field::visit_str(c.name).value, c.expected) << '"' << c.name << '"';
}

TEST(TransformNodeSpecField, DeclaredOrderAndNames) {
    const std::vector<std::string_view> names = {"id", "backend", "script", "script_inline", "on_error"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Field f = Field::visit_str(names[i]);
        // A name's place in the list must equal its enum value, for example "on_error" at 4,
        // because name() indexes its table with that value.
        EXPECT_EQ(static_cast<std::size_t>(f.value), i);
        EXPECT_EQ(f.name(), names[i]);
    }
    EXPECT_EQ(Field(Field::Ignore).name(), "");
}

// A node object as the transform reader walks it: members placed by
// `visit_str` are taken, the rest (here `type`, `flow` and an annotation)
// pass unread.
TEST(TransformNodeSpecField, NodeObjectWithExtraMembersKeepsOnlyTheFive) {
    const auto node = nlohmann::json::parse(
        R"({"id":"t1","type":"transform","flow":"main","backend":"dsl","script_inline":"x","note":{"a":1}})");
    std::map<Field::Value, std::string> taken;
    std::vector<std::string> skipped;
    for (const auto& [name, value] : node.items()) {
        const Field f = Field::visit_str(name);
        // This check must come before the conversion: `note` holds an object, and
        // get<std::string>() on it would throw.
        if (f == Field::Ignore)
            skipped.push_back(name);
        else
            taken.emplace(f.value, value.get<std::string>());
    }
    EXPECT_EQ(taken, (std::map<Field::Value, std::string>{
                         {Field::Id, "t1"}, {Field::Backend, "dsl"}, {Field::ScriptInline, "x"}}));
    // nlohmann::json keeps object members sorted by name, so the skipped ones do not come out in
    // source order.
    EXPECT_EQ(skipped, (std::vector<std::string>{"flow", "note", "type"}));
}

}  // namespace
}  // namespace kelm::pipeline::nodes
