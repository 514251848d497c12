/*
 * Pins the reading, writing and normalising of flow documents by comparing whole texts, so that a
 * change in member order, a default, error wording or a column fails a case. Reading cases are
 * mostly rows of input and expected text, run through helpers that yield either the document,
 * which is then written back, or the error with its path in front. Writing cases build a document
 * by hand and compare the indented layout. A small enclosing record with its own field list serves
 * the cases where the document is a member of a larger body and the path begins further out.
 */
#include "flow/model/flow_doc.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace kelm::pipeline::model {

// A request body carrying a document in its `flow` member, as the deploy
// and validate endpoints receive it.
struct DeployBody {
    std::string message;
    FlowDoc flow;
};

}  // namespace kelm::pipeline::model

namespace kelm::core {
// The specialisation has to stand in `kelm::core`, after `DeployBody` is complete and before
// `read_json_text<DeployBody>` is used below, since the field list takes the addresses of its
// members.
template <>
struct RecordInfo<pipeline::model::DeployBody> {
    static constexpr std::string_view name = "DeployBody";
    // `flow` alone is marked required, so `{"message":"m"}` fails at its closing brace, column 15,
    // naming `flow`.
    static inline const auto fields = FieldList{field("message", &pipeline::model::DeployBody::message),
                                                 field("flow", &pipeline::model::DeployBody::flow).required()};
};
}  // namespace kelm::core

namespace kelm::pipeline::model {
namespace {

using nlohmann::json;

// Uses EXPECT because the ASSERT macros need a function returning void. A text that fails to read
// is recorded as a failure and yields an empty document, so the caller's remaining checks still
// run.
FlowDoc read_ok(std::string_view text) {
    auto r = FlowDoc::read_tracked(text);
    // The conditional keeps `error()` from being called on a result that holds a document.
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : FlowDoc{};
}

// A text that reads by mistake yields a marker no error message equals, so the caller's comparison
// fails and shows it instead of asking a good result for its error.
std::string tracked_error(std::string_view text) {
    auto r = FlowDoc::read_tracked(text);
    if (r) return "<read without error>";
    return r.error().with_path();
}

// `expected` is the compact written text in some tests and the error with its path in others,
// depending on which helper the loop calls.
struct TextCase {
    std::string input;
    std::string expected;
};

TEST(FlowDocRead, EmptyObjectIsAnEmptyDocumentWrittenWithNodesAndEdgesOnly) {
    const FlowDoc doc = read_ok("{}");
    EXPECT_TRUE(doc.flows.empty());
    EXPECT_TRUE(doc.nodes.empty());
    EXPECT_TRUE(doc.edges.empty());
    EXPECT_TRUE(doc.extra.empty());
    EXPECT_EQ(doc.to_json_text(), R"({"nodes":[],"edges":[]})");
    // Empty lists stay on one line as `[]` even in the indented form.
    EXPECT_EQ(doc.to_pretty_json(), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
}

// Input members are given out of order on purpose: the written order follows the declared one,
// whatever order the text had.
TEST(FlowDocRead, AbsentMembersTakeTheirDefaultsAndAreWrittenBack) {
    const TextCase cases[] = {
        // An edge of only `from` and `to`: empty id, port "out", all four written in order.
        {R"({"edges":[{"to":"b","from":"a"}]})",
         R"({"nodes":[],"edges":[{"id":"","from":"a","from_port":"out","to":"b"}]})"},
        {R"({"edges":[{"from_port":"err","from":"a","to":"b","id":"e1"}]})",
         R"({"nodes":[],"edges":[{"id":"e1","from":"a","from_port":"err","to":"b"}]})"},
        // A flow of only `id`: empty name written, `disabled` left out.
        {R"({"flows":[{"id":"f"}]})", R"({"flows":[{"id":"f","name":""}],"nodes":[],"edges":[]})"},
        {R"({"flows":[{"id":"f","disabled":null}]})", R"({"flows":[{"id":"f","name":""}],"nodes":[],"edges":[]})"},
        {R"({"flows":[{"disabled":false,"id":"f"}]})",
         R"({"flows":[{"id":"f","name":"","disabled":false}],"nodes":[],"edges":[]})"},
        {R"({"flows":[{"disabled":true,"name":"Tab","id":"f"}]})",
         R"({"flows":[{"id":"f","name":"Tab","disabled":true}],"nodes":[],"edges":[]})"},
        // An empty flow list is left out; empty node and edge lists are not.
        {R"({"flows":[],"edges":[],"nodes":[{"type":"pass","id":"n"}]})",
         R"({"nodes":[{"id":"n","type":"pass"}],"edges":[]})"},
    };
    // Streaming the input names the failing row, since all rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(read_ok(c.input).to_json_text(), c.expected) << c.input;

    // Written text cannot show whether a default was set on reading or filled in on writing, so
    // the members themselves are looked at here. A null `disabled` is the same as an absent one.
    const FlowDoc doc = read_ok(R"({"flows":[{"id":"f","disabled":null}],"edges":[{"from":"a","to":"b"}]})");
    EXPECT_EQ(doc.flows.at(0).disabled, std::nullopt);
    EXPECT_EQ(doc.edges.at(0).from_port, "out");
    EXPECT_EQ(doc.edges.at(0).id, "");
}

// A missing member is noticed only when the object closes, so the column is that of its `}`. In
// `{"nodes":[{}]}` the inner object opens at column 11 and closes at 12. With both `from` and `to`
// absent, `from` is named, being declared first.
TEST(FlowDocRead, ReportsTheFirstMissingMemberInDeclaredOrder) {
    const TextCase cases[] = {
        {R"({"nodes":[{}]})", "nodes[0]: missing field `id` at line 1 column 12"},
        {R"({"nodes":[{"type":"t"}]})", "nodes[0]: missing field `id` at line 1 column 22"},
        {R"({"nodes":[{"id":"a"}]})", "nodes[0]: missing field `type` at line 1 column 20"},
        {R"({"edges":[{}]})", "edges[0]: missing field `from` at line 1 column 12"},
        {R"({"edges":[{"to":"b"}]})", "edges[0]: missing field `from` at line 1 column 20"},
        {R"({"edges":[{"from":"a"}]})", "edges[0]: missing field `to` at line 1 column 22"},
        {R"({"flows":[{"name":"n"}]})", "flows[0]: missing field `id` at line 1 column 22"},
        // A value of the wrong type is met before the object ends.
        {R"({"nodes":[{"type":5}]})",
         "nodes[0].type: invalid type: integer `5`, expected a string at line 1 column 19"},
    };
    for (const auto& c : cases) EXPECT_EQ(tracked_error(c.input), c.expected) << c.input;
}

// A wrong scalar is reported at its last character and a wrong container at its opening bracket:
// `null` alone gives column 4, while `{"edges":{}}` gives 10, where the inner `{` stands. Null is
// refused for lists and strings, though `disabled` accepts it.
TEST(FlowDocRead, RefusesValuesOfTheWrongKindNamingWhatWasExpected) {
    const TextCase cases[] = {
        {"[]", "invalid type: sequence, expected struct FlowDoc at line 1 column 1"},
        {"{\n  \"nodes\": [\n    {\"id\": 5}\n  ]\n}",
         "nodes[0].id: invalid type: integer `5`, expected a string at line 3 column 12"},
        {"\"doc\"", "invalid type: string \"doc\", expected struct FlowDoc at line 1 column 5"},
        {"null", "invalid type: null, expected struct FlowDoc at line 1 column 4"},
        {R"({"edges":{}})", "edges: invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"nodes":null})", "nodes: invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"flows":"main"})", "flows: invalid type: string \"main\", expected a sequence at line 1 column 15"},
        {R"({"flows":[1]})", "flows[0]: invalid type: integer `1`, expected struct FlowMeta at line 1 column 11"},
        {R"({"nodes":[[]]})", "nodes[0]: invalid type: sequence, expected struct FlowNode at line 1 column 11"},
        {R"({"edges":["a"]})", "edges[0]: invalid type: string \"a\", expected struct FlowEdge at line 1 column 13"},
        {R"({"flows":[{"id":"f","disabled":"yes"}]})",
         "flows[0].disabled: invalid type: string \"yes\", expected a boolean at line 1 column 36"},
        {R"({"flows":[{"id":"f","disabled":0}]})",
         "flows[0].disabled: invalid type: integer `0`, expected a boolean at line 1 column 32"},
        {R"({"flows":[{"id":"f","name":null}]})",
         "flows[0].name: invalid type: null, expected a string at line 1 column 31"},
        {R"({"edges":[{"from":"a","to":"b","from_port":true}]})",
         "edges[0].from_port: invalid type: boolean `true`, expected a string at line 1 column 47"},
        {R"({"nodes":[{"id":1.5,"type":"t"}]})",
         "nodes[0].id: invalid type: floating point `1.5`, expected a string at line 1 column 19"},
    };
    for (const auto& c : cases) EXPECT_EQ(tracked_error(c.input), c.expected) << c.input;
}

TEST(FlowDocRead, SyntaxErrorsAreTheJsonReadersOwn) {
    // The element was begun when the fault was met.
    EXPECT_EQ(tracked_error(R"({"nodes":[})"), "nodes[0]: expected value at line 1 column 11");
    // The list was closed before the text ran out, so the path is back at the root and nothing
    // stands in front. Column 11 is the last character there is.
    EXPECT_EQ(tracked_error(R"({"nodes":[])"), "EOF while parsing an object at line 1 column 11");
    // Blanks after the document are passed over, so the fault is placed at the `x` in column 4,
    // not at the space before it.
    EXPECT_EQ(tracked_error(R"({} x)"), "trailing characters at line 1 column 4");
}

// The repeat is found at the key, before its value is read: in `{"nodes":[],"nodes":[]}` column 19
// is the closing quote of the second key. A first `disabled` of null counts too, so what matters
// is that the key was seen, not that it set a value.
TEST(FlowDocRead, NamedMemberTwiceFailsButUnknownMemberTwiceKeepsTheLast) {
    const TextCase cases[] = {
        {R"({"nodes":[],"nodes":[]})", "duplicate field `nodes` at line 1 column 19"},
        {R"({"edges":[],"flows":[],"edges":[]})", "duplicate field `edges` at line 1 column 30"},
        {R"({"nodes":[{"id":"a","type":"t","id":"b"}]})", "nodes[0]: duplicate field `id` at line 1 column 35"},
        {R"({"flows":[{"id":"f","disabled":null,"disabled":true}]})",
         "flows[0]: duplicate field `disabled` at line 1 column 46"},
    };
    for (const auto& c : cases) EXPECT_EQ(tracked_error(c.input), c.expected) << c.input;

    // The later value replaces the earlier one whole, even when its kind differs: `k` goes from
    // `[1]` to `{"z":2}`, and `x` from a number to a string.
    const FlowDoc doc = read_ok(R"({"x":1,"nodes":[{"id":"a","type":"t","k":[1],"k":{"z":2}}],"x":"last"})");
    EXPECT_EQ(doc.to_json_text(), R"({"nodes":[{"id":"a","type":"t","k":{"z":2}}],"edges":[],"x":"last"})");
}

// Byte order puts capitals before `_` and `_` before small letters, hence `Alpha`, `_meta`,
// `zeta`. Objects inside kept values are sorted as well, so `pos` given as y, x is written as x,
// y.
TEST(FlowDocRead, KeepsUnknownMembersAtEveryLevelWrittenAfterNamedOnesInByteOrder) {
    const std::string text = R"({
        "zeta": true, "Alpha": {"b": [1, 2.5, null], "a": {}}, "edges": [
          {"to": "b", "weight": 0.25, "from": "a", "Label": "x"}],
        "nodes": [{"type": "transform", "script": "x + 1", "id": "n1", "flow": "main",
                   "pos": {"y": -3, "x": 10}, "_note": "é"}],
        "flows": [{"id": "main", "color": "#fff", "name": "Main", "Order": 1}],
        "_meta": []})";
    const FlowDoc doc = read_ok(text);
    // The three are `zeta`, `Alpha` and `_meta`; named members must not turn up in `extra` as
    // well, or they would be written twice.
    ASSERT_EQ(doc.extra.size(), 3u);
    EXPECT_EQ(doc.nodes.at(0).extra.at("pos"), json::parse(R"({"x":10,"y":-3})"));
    const std::string written =
        R"({"flows":[{"id":"main","name":"Main","Order":1,"color":"#fff"}],)"
        R"("nodes":[{"id":"n1","type":"transform","_note":"é","flow":"main","pos":{"x":10,"y":-3},"script":"x + 1"}],)"
        R"("edges":[{"id":"","from":"a","from_port":"out","to":"b","Label":"x","weight":0.25}],)"
        R"("Alpha":{"a":{},"b":[1,2.5,null]},"_meta":[],"zeta":true})";
    EXPECT_EQ(doc.to_json_text(), written);
    // Written text reads back to the same text.
    EXPECT_EQ(read_ok(written).to_json_text(), written);
    EXPECT_EQ(read_ok(doc.to_pretty_json()).to_json_text(), written);
}

// Integers and floats stay apart: `1.0` keeps its fraction and `1E2` becomes `100.0`, not `100`.
// The two long integers are the lowest signed and the highest unsigned 64-bit values, so both
// ranges must be held without going through a float. An escaped letter comes back as the letter
// itself, whereas a newline has to stay escaped.
TEST(FlowDocRead, KeptNumbersKeepTheirValueNotTheirSpelling) {
    const TextCase cases[] = {
        {R"({"v":1.0})", R"({"nodes":[],"edges":[],"v":1.0})"},
        {R"({"v":1E2})", R"({"nodes":[],"edges":[],"v":100.0})"},
        {R"({"v":2.50})", R"({"nodes":[],"edges":[],"v":2.5})"},
        {R"({"v":-9223372036854775808})", R"({"nodes":[],"edges":[],"v":-9223372036854775808})"},
        {R"({"v":18446744073709551615})", R"({"nodes":[],"edges":[],"v":18446744073709551615})"},
        // One past the unsigned range becomes a float.
        {R"({"v":18446744073709551616})", R"({"nodes":[],"edges":[],"v":1.8446744073709552e+19})"},
        {R"({"v":"\u00e9\n"})", R"({"nodes":[],"edges":[],"v":"é\n"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ok(c.input).to_json_text(), c.expected) << c.input;
}

TEST(FlowDocRead, PathStartsAtTheRootOfTheBody) {
    // Three sound nodes of 22 characters each, commas included, put the faulty one at index 3. In
    // the first row 18 characters come before them, so its `{` is at 18 + 66 + 1 = 85 and the `5`
    // at column 91.
    const std::string three = R"({"id":"a","type":"t"},{"id":"b","type":"t"},{"id":"c","type":"t"},)";
    const TextCase cases[] = {
        {R"({"flow":{"nodes":[)" + three + R"({"id":5,"type":"x"}]}})",
         "flow.nodes[3].id: invalid type: integer `5`, expected a string at line 1 column 91"},
        {R"({"flow":{"nodes":[)" + three + R"({"id":"d"}]}})",
         "flow.nodes[3]: missing field `type` at line 1 column 94"},
        {R"({"flow":{"edges":[{"from":"a","to":"b","from_port":7}]}})",
         "flow.edges[0].from_port: invalid type: integer `7`, expected a string at line 1 column 52"},
        {R"({"flow":[]})", "flow: invalid type: sequence, expected struct FlowDoc at line 1 column 9"},
        {R"({"message":"m"})", "missing field `flow` at line 1 column 15"},
    };
    // ASSERT is needed before `error()` is read: on a body that read well there would be no error
    // to ask for.
    for (const auto& c : cases) {
        auto r = core::read_json_text<DeployBody>(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().with_path(), c.expected) << c.input;
    }

    // The same through the tracked reader on a source standing inside a body.
    const std::string body = R"({"message":"m","flow":{"nodes":[)" + three + R"({"id":5,"type":"x"}]}})";
    core::JsonTextSource src(body);
    // The steps up to `push_key` do by hand what reading the enclosing record would do, leaving
    // the source just before the value of `flow`. Each one depends on the last, so a failed step
    // ends the test.
    ASSERT_TRUE(src.begin_map("struct DeployBody"));
    ASSERT_EQ(*src.next_key(), "message");
    // The value of `message` has to be passed over before the next key can be asked for.
    ASSERT_TRUE(src.skip());
    ASSERT_EQ(*src.next_key(), "flow");
    // The caller puts its own key on the path before handing the source over; that is where the
    // leading `flow` of the expected path comes from.
    src.push_key("flow");
    auto r = FlowDoc::read_tracked(src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, "flow.nodes[3].id");
    // The faulty value is the one from the first row above, moved right by the 14 characters of
    // `"message":"m",`, so 91 becomes 105.
    EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string at line 1 column 105");
}

// With an empty path `with_path()` gives the bare message, without a leading colon or blank.
TEST(FlowDocRead, FaultAtTheRootHasNoPathInFront) {
    auto r = FlowDoc::read_tracked("[1]");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, "");
    EXPECT_EQ(r.error().with_path(), "invalid type: sequence, expected struct FlowDoc at line 1 column 1");
}

// The same fault seen through two readers: from text it keeps its position but has no path, and
// from a parsed value it has neither, as a value has no lines or columns.
TEST(FlowDocRead, StoredTextAndValueReadersReportNoPath) {
    const std::string text = R"({"nodes":[{"id":"a","type":"t"},{"id":"b"}]})";
    auto from_text = FlowDoc::from_json_text(text);
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(from_text.error().with_path(), "missing field `type` at line 1 column 42");

    auto from_value = FlowDoc::from_json_value(json::parse(text));
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().with_path(), "missing field `type`");

    auto bad_kind = FlowDoc::from_json_value(json::parse(R"({"edges":{"a":1}})"));
    ASSERT_FALSE(bad_kind.has_value());
    EXPECT_EQ(bad_kind.error().with_path(), "invalid type: map, expected a sequence");

    const json value = json::parse(R"({"flows":[{"id":"f","k":1}],"nodes":[{"id":"a","type":"t","flow":"f"}],"z":{}})");
    auto ok = FlowDoc::from_json_value(value);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->to_json_text(),
              R"({"flows":[{"id":"f","name":"","k":1}],"nodes":[{"id":"a","type":"t","flow":"f"}],"edges":[],"z":{}})");
    // Compared as values, so this holds the two writers to the same content, not to the same
    // member order.
    EXPECT_EQ(ok->to_json_value(), json::parse(ok->to_json_text()));
}

// A raw literal, so the backslashes in `script` are JSON escapes that belong to the expected text,
// not C++ ones.
const char* const kPrettyDoc = R"({
  "flows": [
    {
      "id": "main",
      "name": "Main",
      "disabled": false
    }
  ],
  "nodes": [
    {
      "id": "n1",
      "type": "transform",
      "empty_list": [],
      "empty_map": {},
      "flow": "main",
      "pos": {
        "x": 1.5,
        "y": -2
      },
      "script": "a\t\"b\"\\\u0001é"
    }
  ],
  "edges": [
    {
      "id": "e1",
      "from": "n1",
      "from_port": "out",
      "to": "n2",
      "points": [
        1,
        [
          2,
          null
        ],
        true
      ]
    }
  ],
  "Zed": "upper first",
  "alpha": 1e+16
})";

// Further members are set out of order and `from_port` is not set at all, so the layout also shows
// the sorting and the default `out`. `disabled` is written although false, because it holds a
// value.
TEST(FlowDocWrite, IndentedLayout) {
    FlowDoc doc;
    FlowMeta main;
    main.id = "main";
    main.name = "Main";
    main.disabled = false;
    doc.flows.push_back(main);
    FlowNode node;
    node.id = "n1";
    node.type = "transform";
    // A tab, quotes, a backslash, the control character 1 and the two UTF-8 bytes of é: all but
    // the last must be escaped in the output.
    node.extra["script"] = "a\t\"b\"\\\x01\xc3\xa9";
    node.extra["pos"] = json::parse(R"({"y":-2,"x":1.5})");
    node.extra["flow"] = "main";
    node.extra["empty_map"] = json::object();
    node.extra["empty_list"] = json::array();
    doc.nodes.push_back(node);
    FlowEdge edge;
    edge.id = "e1";
    edge.from = "n1";
    edge.to = "n2";
    edge.extra["points"] = json::parse("[1,[2,null],true]");
    doc.edges.push_back(edge);
    // A large float is written with an exponent and no fraction, `1e+16`, where a small one such
    // as 100 gets `.0`.
    doc.extra["alpha"] = 1e16;
    doc.extra["Zed"] = "upper first";

    EXPECT_EQ(doc.to_pretty_json(), kPrettyDoc);
    EXPECT_EQ(read_ok(kPrettyDoc).to_pretty_json(), kPrettyDoc);
}

// The document must take its indentation from the depth at which it is written, not start again at
// the left margin.
TEST(FlowDocWrite, AsTheMemberOfAnEnclosingIndentedObject) {
    FlowDoc doc;
    FlowNode node;
    node.id = "n";
    node.type = "pass";
    node.extra["cfg"] = json::parse(R"({"a":[1]})");
    doc.nodes.push_back(node);

    const std::string expected = R"({
  "version": 7,
  "flow": {
    "nodes": [
      {
        "id": "n",
        "type": "pass",
        "cfg": {
          "a": [
            1
          ]
        }
      }
    ],
    "edges": []
  }
})";
    std::string out;
    core::JsonWriter w(out, 2);
    w.begin_object();
    w.key("version");
    w.u64(7);
    w.key("flow");
    // Writing into the same writer carries the current depth along, so the document's own members
    // land at four blanks.
    doc.write(w);
    w.end_object();
    EXPECT_EQ(out, expected);

    // The text for depth 1 is what follows `"flow": ` in the enclosing object.
    const std::string member = doc.to_pretty_json(1);
    // The 8 is the length of `"flow": `, quotes, colon and blank included, so the comparison
    // starts at the document's opening brace.
    EXPECT_EQ(expected.substr(expected.find("\"flow\": ") + 8, member.size()), member);
    EXPECT_EQ(member.back(), '}');
    // The comparison above takes only as many characters as `member` has, so a text cut short
    // would still match. This makes sure it runs to the closing brace at depth 1.
    EXPECT_EQ(member.substr(member.size() - 4), "\n  }");
}

// A node naming a flow the document lacks, here `other`, keeps that name, and no flow is added for
// it.
TEST(FlowDocNormalize, AddsMainFlowAndGivesNodesTheFirstFlow) {
    FlowDoc empty = read_ok(R"({"nodes":[{"id":"a","type":"t"},{"id":"b","type":"t","flow":"other"}]})");
    empty.normalize();
    EXPECT_EQ(empty.to_json_text(),
              R"({"flows":[{"id":"main","name":"Main"}],"nodes":[{"id":"a","type":"t","flow":"main"},)"
              R"({"id":"b","type":"t","flow":"other"}],"edges":[]})");

    // With flows present none is added; a `flow` member of any value counts as given.
    FlowDoc doc = read_ok(R"({"flows":[{"id":"f2","name":"Two"},{"id":"main"}],)"
                          R"("nodes":[{"id":"a","type":"t"},{"id":"b","type":"t","flow":null}]})");
    // The first flow in the list is given to the nodes, so `a` gets `f2` even though a flow `main`
    // exists. The absent name of the second flow stays empty.
    doc.normalize();
    EXPECT_EQ(
        doc.to_json_text(),
        R"({"flows":[{"id":"f2","name":"Two"},{"id":"main","name":""}],"nodes":[{"id":"a","type":"t","flow":"f2"},)"
        R"({"id":"b","type":"t","flow":null}],"edges":[]})");

    // Normalising twice changes nothing more.
    const std::string once = doc.to_json_text();
    doc.normalize();
    EXPECT_EQ(doc.to_json_text(), once);
}

}  // namespace
}  // namespace kelm::pipeline::model
