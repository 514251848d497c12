/*
 * Pins the two JSON forms of a node reference list and what the reader accepts. The first test
 * compares the value form with the text form and reads the text back; the second runs a table of
 * inputs through node_refs_from_json.
 */
#include "finance/node_ref_forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"

namespace kelm::finance {
namespace {

TEST(NodeRefForms, ValueAndTextFormsOfAReferenceWithoutLabelAndFlow) {
    const std::vector<NodeRef> refs = {{"n1", std::nullopt, std::nullopt}, {"n2", "Post", "main"}};
    // The JSON value sorts its keys by name, while the record writer keeps the order of the field
    // list, so the two texts differ for the same references.
    EXPECT_EQ(core::to_json_text(node_refs_to_json(refs)),
              R"([{"flow":null,"id":"n1","label":null},{"flow":"main","id":"n2","label":"Post"}])");
    EXPECT_EQ(node_refs_to_json_text(refs),
              R"([{"id":"n1","label":null,"flow":null},{"id":"n2","label":"Post","flow":"main"}])");
    EXPECT_EQ(node_refs_from_json(node_refs_to_json_text(refs)), refs);
}

TEST(NodeRefForms, ReadsObjectsAndThreeElementArrays) {
    using Refs = std::vector<NodeRef>;
    struct Case {
        const char* text;
        std::optional<Refs> expected;  // none: the read fails
    };
    // Objects may omit label and flow, but arrays need exactly three elements. A repeated key, a
    // wrong type, a null id, text after the array and empty input each fail the whole read.
    const Case cases[] = {
        {R"([{"id":"a","extra":1}])", Refs{{"a", std::nullopt, std::nullopt}}},
        {R"( [{"id":"a","label":null,"flow":"f"}] )", Refs{{"a", std::nullopt, "f"}}},
        {R"([["a",null,"f"]])", Refs{{"a", std::nullopt, "f"}}},
        {R"([["a","l","f"],{"flow":"g","id":"b"}])", Refs{{"a", "l", "f"}, {"b", std::nullopt, "g"}}},
        {"[]", Refs{}},
        {R"([["a"]])", std::nullopt},
        {R"([["a","l"]])", std::nullopt},
        {R"([["a","l","f","x"]])", std::nullopt},
        {R"([{"label":"l"}])", std::nullopt},
        {R"([{"id":"a","id":"b"}])", std::nullopt},
        {R"([{"id":7}])", std::nullopt},
        {R"([{"id":"a","label":1}])", std::nullopt},
        {R"([{"id":null}])", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"({"id":"a"})", std::nullopt},
        {R"([{"id":"a"}] x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = node_refs_from_json(c.text);
        // An expected failure ends here, as there is no list to compare.
        if (!c.expected) {
            EXPECT_FALSE(read) << c.text;
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
        EXPECT_EQ(*read, *c.expected) << c.text;
    }
}

}  // namespace
}  // namespace kelm::finance
