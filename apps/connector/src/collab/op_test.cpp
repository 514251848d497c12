/*
 * Pins down the wire format of edits in both directions: which JSON is read, what is written back,
 * and the exact error text a sender gets. Each case is parsed from text, passed to Op::from_value
 * and compared as text, so member order and number form count as well.
 */
#include "collab/op.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;

struct ReadCase {
    const char* input;
    const char* written;  // collab_op_to_json of what was read
};

// Fields left out come back as an empty `set` or `unset`, and a member the operation does not
// know, such as "note" on an edge_del, is dropped. In the array form trailing optional fields may
// be missing.
TEST(OpRead, ObjectAndArrayFormsReadAndWriteBackWithEveryField) {
    const ReadCase cases[] = {
        {R"({"t":"node_set","id":"pump"})", R"({"id":"pump","set":{},"t":"node_set","unset":[]})"},
        {R"({"t":"edge_del","id":"e1","note":"x"})", R"({"id":"e1","t":"edge_del"})"},
        {R"(["node_del","pump"])", R"({"id":"pump","t":"node_del"})"},
        {R"(["node_set","pump",{"x":40}])", R"({"id":"pump","set":{"x":40},"t":"node_set","unset":[]})"},
        {R"(["flow_set","main",{},["name"]])", R"({"id":"main","set":{},"t":"flow_set","unset":["name"]})"},
        {R"({"unset":["label"],"t":"flow_set","id":"main","set":{"name":"A"}})",
         R"({"id":"main","set":{"name":"A"},"t":"flow_set","unset":["label"]})"},
        {R"({"t":"node_add","node":{"id":"a","type":"filter","x":100.0}})",
         R"({"node":{"id":"a","type":"filter","x":100.0},"t":"node_add"})"},
        {R"({"t":"edge_add","edge":{"from":"pump","id":"e1","to":"sink"}})",
         R"({"edge":{"from":"pump","id":"e1","to":"sink"},"t":"edge_add"})"},
        {R"({"t":"flow_add","flow":{"id":"f"}})", R"({"flow":{"id":"f"},"t":"flow_add"})"},
        {R"({"t":"flow_del","id":"f"})", R"({"id":"f","t":"flow_del"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto op = Op::from_value(json::parse(c.input));
        ASSERT_TRUE(op.has_value()) << op.error().message;
        // Compared as text because 100.0 and 100 are equal as JSON values; the text shows that the
        // fraction was kept.
        EXPECT_EQ(core::to_json_text(collab_op_to_json(*op)), c.written);
    }
}

TEST(OpRead, FaultsNameTheirCause) {
    // Tags are matched by exact case, and the message lists the tags in the order of the table
    // that declares them.
    const char* kUnknown =
        "unknown variant `NODE_DEL`, expected one of `node_add`, `node_set`, `node_del`, `edge_add`, `edge_del`, "
        "`flow_add`, `flow_set`, `flow_del`";
    struct Case {
        const char* input;
        std::string message;
    };
    // The array cases count the elements after the tag: ["node_set"] has length 0 of 3. The
    // element count names every field, optional ones included.
    const Case cases[] = {
        {R"({"t":"node_del"})", "missing field `id`"},
        {R"({"id":"pump"})", "missing field `t`"},
        {R"({"t":"NODE_DEL","id":"pump"})", kUnknown},
        {R"({"t":5,"id":"pump"})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"t":"node_add","node":["pump"]})", "invalid type: sequence, expected a map"},
        {R"({"t":"node_set","id":"pump","set":null})", "invalid type: null, expected a map"},
        {R"({"t":"flow_set","id":"main","unset":["name",3]})", "invalid type: integer `3`, expected a string"},
        {R"(["node_set"])", "invalid length 0, expected struct variant Op::NodeSet with 3 elements"},
        {R"(["node_add"])", "invalid length 0, expected struct variant Op::NodeAdd with 1 element"},
        {R"([])", "missing field `t`"},
        {R"("node_add")", "invalid type: string \"node_add\", expected internally tagged enum Op"},
        {R"(null)", "invalid type: null, expected internally tagged enum Op"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto op = Op::from_value(json::parse(c.input));
        ASSERT_FALSE(op.has_value());
        EXPECT_EQ(op.error().message, c.message);
    }
}

// Too many elements fail the whole operation, whereas a surplus member in the object form is
// ignored.
TEST(OpRead, SurplusArrayElementsAreRefused) {
    EXPECT_FALSE(Op::from_value(json::parse(R"(["node_del","a","b"])")).has_value());
}

}  // namespace
}  // namespace kelm::collab
