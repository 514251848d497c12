/*
 * Checks that example documents, their inputs and their enum words are read the same way from JSON
 * text and from a parsed value, and that what the writers emit can be read back. Most tests start
 * from the minimal document or the full one in table order, change a member, and pass the result
 * through `from_value` and `deserialize_json`. The value reader reports a fault with a member
 * path, the text reader with a line and column, so the two are checked differently. Shared
 * documents are built anew or constant, so the tests need no order among themselves.
 */
#include "examples/example.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace kelm::examples {
namespace {

using nlohmann::json;

// Holds the members a document cannot do without; `needs`, `inputs`, `mock`, `lookups`, `app` and
// `try` are left out on purpose, since other tests rely on their absence. `json::array()` is
// spelled out because an empty brace pair would give null instead of an empty list.
json minimal_doc() {
    return json{{"id", "biz-demo"},
                {"title", "Demo"},
                {"audience", "business"},
                {"purpose", "Shows things."},
                {"description", "A source and a sink."},
                {"runs", {{"mode", "ready"}, {"note", "Runs as is."}}},
                {"flow", {{"nodes", json::array()}, {"edges", json::array()}}}};
}

// The same member written in table order, as the built-in documents do.
constexpr std::string_view kTableOrder = R"({
  "id": "biz-demo", "title": "Demo", "audience": "business", "purpose": "Shows things.",
  "description": "A source and a sink.", "runs": {"mode": "dry-run", "note": "n"},
  "needs": {"sources": ["webhook:{{HOOK}}: posted"], "config": "", "env": [], "mocks": ["ex-erp"]},
  "inputs": [{"key": "HOOK", "label": "Webhook name", "kind": "text", "default": "payments",
              "pattern": "^[a-z]+$", "real_only": true, "enables": ["mail"]}],
  "mock": {"nodes": ["erp"], "service": "ex-erp", "services": {"ex-erp": {"endpoints": []}}},
  "lookups": {"codes": {"kind": "codelist"}},
  "app": {"id": "{{HOOK}}"},
  "try": {"node": "src", "record": {"order_id": "PO-1"}},
  "flow": {"nodes": [{"id": "src", "type": "source"}]}
})";

// The text reader meets members as written, while the value reader walks a parsed object whose
// keys are sorted by byte, so `app` comes before `id` there. Equal records from both show that no
// member depends on another having been read earlier.
TEST(ExampleReader, MemberOrderDoesNotMatterAndBothReadersAgree) {
    const auto from_text = Example::deserialize_json(kTableOrder);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().with_path();
    const json parsed = json::parse(kTableOrder);
    const auto from_value = Example::from_value(parsed);
    ASSERT_TRUE(from_value.has_value()) << from_value.error().with_path();
    EXPECT_EQ(*from_text, *from_value);
    // Written back in byte order, read again as text: the same record.
    const auto reordered = Example::deserialize_json(core::to_json_text(parsed));
    // Only success is asserted here, because equality with the first record is the next check and
    // would be undefined on a failed result.
    ASSERT_TRUE(reordered.has_value());
    EXPECT_EQ(*reordered, *from_text);

    const Example& e = *from_text;
    // The word in the document has a hyphen, `dry-run`, while the enumerator has an underscore.
    EXPECT_EQ(e.runs.mode, RunMode::dry_run);
    ASSERT_EQ(e.inputs.size(), 1u);
    EXPECT_TRUE(e.inputs[0].real_only);
    // The input sets `real_only` but leaves out `optional`, so this shows that the default of one
    // flag is not affected by the other.
    EXPECT_FALSE(e.inputs[0].optional);
    EXPECT_EQ(e.inputs[0].pattern, "^[a-z]+$");
    ASSERT_TRUE(e.mock.has_value());
    EXPECT_EQ(e.mock->services.size(), 1u);
    ASSERT_TRUE(e.try_.has_value());
    EXPECT_EQ(e.try_->node, "src");
}

// Leaving a member out is not the same as giving null: an absent `needs` or `inputs` yields an
// empty value, yet null for either is refused in the table of refusals below.
TEST(ExampleReader, OptionalMembersTakeTheirDefaults) {
    const auto e = Example::from_value(minimal_doc());
    ASSERT_TRUE(e.has_value()) << e.error().with_path();
    EXPECT_EQ(e->needs, Needs{});
    EXPECT_TRUE(e->inputs.empty());
    EXPECT_FALSE(e->mock || e->lookups || e->app || e->try_);
}

// The document is kept as a value and turned into text when needed, so one case serves both
// readers.
struct Refusal {
    const char* name;
    json doc;
    std::string message;  // the start of the value reader's message
};

// Each case changes the minimal document; both readers must refuse it.
std::vector<Refusal> refusals() {
    // Works on a fresh copy, adding the member or replacing the one already there, so cases cannot
    // affect one another.
    auto with = [](const char* member, json value) {
        json d = minimal_doc();
        d[member] = std::move(value);
        return d;
    };
    // Takes several names so that a case can show which of two missing members is reported.
    auto without = [](std::initializer_list<const char*> members) {
        json d = minimal_doc();
        for (const char* m : members) d.erase(m);
        return d;
    };
    // Lists the names in declared order, not byte order. Adding a member to the record changes
    // this text, so this string has to change along with it.
    const std::string members =
        "expected one of `id`, `title`, `audience`, `purpose`, `description`, `runs`, `needs`, `inputs`, `mock`, "
        "`lookups`, `app`, `try`, `flow`";
    // Nested faults start with the path of the member, such as `runs.mode: `, while faults of the
    // document itself start with the message. With both `id` and `flow` absent, `id` is named
    // although `flow` sorts first by byte, so missing members are reported in declared order. The
    // words are matched exactly: `Plant` and `dry_run` fail where `plant` and `dry-run` pass.
    return {
        {"unknown member", with("tags", json::array()), "unknown field `tags`, " + members},
        {"unknown in needs", with("needs", {{"extra", 1}}),
         "needs: unknown field `extra`, expected one of `sources`, `config`, `env`, `mocks`"},
        {"unknown in runs", with("runs", {{"mode", "ready"}, {"note", ""}, {"x", 1}}),
         "runs: unknown field `x`, expected `mode` or `note`"},
        {"unknown in mock", with("mock", {{"nodes", json::array()}, {"service", "s"}, {"x", 1}}),
         "mock: unknown field `x`"},
        {"unknown in try", with("try", {{"node", "n"}, {"record", 1}, {"x", 1}}), "try: unknown field `x`"},
        {"id before flow", without({"id", "flow"}), "missing field `id`"},
        {"flow missing", without({"flow"}), "missing field `flow`"},
        {"runs without note", with("runs", {{"mode", "ready"}}), "runs: missing field `note`"},
        {"mock without service", with("mock", {{"nodes", json::array()}}), "mock: missing field `service`"},
        {"audience word", with("audience", "Plant"),
         "audience: unknown variant `Plant`, expected one of `plant`, `business`, `both`"},
        {"mode word", with("runs", {{"mode", "dry_run"}, {"note", ""}}),
         "runs.mode: unknown variant `dry_run`, expected one of `ready`, `dry-run`, `setup`"},
        {"needs null", with("needs", nullptr), "needs: invalid type: null"},
        {"inputs null", with("inputs", nullptr), "inputs: invalid type: null"},
        {"title null", with("title", nullptr), "title: invalid type: null"},
        {"services null", with("mock", {{"nodes", json::array()}, {"service", "s"}, {"services", nullptr}}),
         "mock.services: invalid type: null"},
        {"lookups not an object", with("lookups", json::array()), "lookups: invalid type: sequence"},
        {"runs not an object", with("runs", "ready"), "runs: invalid type: string \"ready\", expected struct Runs"},
        {"not an object", json::array(), "invalid type: sequence, expected struct Example"},
    };
}

TEST(ExampleReader, RefusalsNameWhatIsAtFault) {
    for (const auto& c : refusals()) {
        SCOPED_TRACE(c.name);
        const auto v = Example::from_value(c.doc);
        ASSERT_FALSE(v.has_value());
        // A prefix is compared, so a case may stop early, as `mock: unknown field `x`` does before
        // the list of expected names.
        EXPECT_TRUE(v.error().with_path().starts_with(c.message)) << v.error().with_path();
        const auto t = Example::deserialize_json(core::to_json_text(c.doc));
        ASSERT_FALSE(t.has_value());
        // The text reader is held only to giving a position, since it may meet another fault first
        // when the order of members differs.
        EXPECT_NE(t.error().message.find(" at line "), std::string::npos) << t.error().message;
    }
}

// Null stands for absent in `mock`, `lookups`, `app` and `try`. For `flow` it is a value in its
// own right: the member must be present, but null satisfies that and is kept.
TEST(ExampleReader, NullRulesPerMember) {
    json d = minimal_doc();
    for (const char* member : {"mock", "lookups", "app", "try"}) d[member] = nullptr;
    d["flow"] = nullptr;
    // Runs the same checks on the results of both readers, so a null rule that held for one form
    // alone would show up here.
    for (const auto& e : {Example::from_value(d), Example::deserialize_json(core::to_json_text(d))}) {
        ASSERT_TRUE(e.has_value()) << e.error().with_path();
        EXPECT_FALSE(e->mock || e->lookups || e->app || e->try_);
        EXPECT_TRUE(e->flow.is_null());
    }
    // A record of any JSON value, null included, and a mock without services.
    d["try"] = {{"node", "src"}, {"record", nullptr}};
    d["mock"] = {{"nodes", json::array()}, {"service", "s"}};
    const auto e = Example::from_value(d);
    ASSERT_TRUE(e.has_value()) << e.error().with_path();
    // A present `try` with a null `record` must stay a present `try`; the null belongs to the
    // record and does not count as a missing member.
    EXPECT_TRUE(e->try_->record.is_null());
    EXPECT_TRUE(e->mock->services.empty());
}

// The document has two bad members and several missing ones. Both readers stop at the first bad
// member they meet, before looking for missing ones, so the reading order alone decides the
// message.
TEST(ExampleReader, TheTwoReadingOrdersDecideWhichFaultIsNamed) {
    // Text: document order names `title` first; value: byte order puts
    // `audience` before `title`.
    const std::string text = R"({"title": 5, "audience": "nobody", "id": "x"})";
    const auto t = Example::deserialize_json(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().with_path().starts_with("title: invalid type: integer `5`, expected a string"))
        << t.error().with_path();
    EXPECT_NE(t.error().message.find("at line 1 column"), std::string::npos);
    const auto v = Example::from_value(json::parse(text));
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().with_path().starts_with("audience: unknown variant `nobody`")) << v.error().with_path();
}

// A parsed object holds one value per key, so a repeated member can be noticed only while reading
// text. It is reported even though this document also lacks the other required members.
TEST(ExampleReader, TextRefusesAMemberGivenTwiceAndTrailingText) {
    const auto twice = Example::deserialize_json(R"({"id": "a", "id": "b"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().message.starts_with("duplicate field `id`")) << twice.error().message;
    // Whitespace may follow the closing brace, but the `x` after it makes the whole text invalid.
    std::string trailing = core::to_json_text(minimal_doc()) + " \n x";
    EXPECT_FALSE(Example::deserialize_json(trailing).has_value());
    EXPECT_TRUE(Example::deserialize_json(core::to_json_text(minimal_doc()) + " \t\r\n").has_value());
}

// An input needs `key`, `label`, `kind` and `default`; an empty `default` counts as given, while
// leaving it out is an error.
TEST(InputReader, DefaultsAndRefusals) {
    const auto plain = Input::from_value(json::parse(R"([{"key":"K","label":"L","kind":"text","default":""}])"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)[0], (Input{"K", "L", InputKind::text, "", std::nullopt, std::nullopt, false, false, {}}));
    // The writer leaves out unset `help` and `pattern` and an empty `enables`, but writes both
    // flags even when they are false.
    EXPECT_EQ(input_to_json((*plain)[0]),
              json::parse(R"({"key":"K","label":"L","kind":"text","default":"","optional":false,"real_only":false})"));

    const auto nulls =
        Input::from_value(json::parse(R"([{"key":"K","label":"L","kind":"secret","default":"","help":null,"pattern":null}])"));
    ASSERT_TRUE(nulls.has_value());
    // Null equals absent for `help` and `pattern` alone; the cases below show that `optional` and
    // `enables` refuse it.
    EXPECT_FALSE((*nulls)[0].help || (*nulls)[0].pattern);

    // The message is the start of the value reader's error, with the list index first: `[0].kind`
    // is the `kind` of the first input.
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"([{"key":"K","label":"L","kind":"text","default":"","hint":"x"}])",
         "[0]: unknown field `hint`, expected one of `key`, `label`, `kind`, `default`, `help`, `pattern`, "
         "`optional`, `real_only`, `enables`"},
        {R"([{"key":"K","label":"L","kind":"Text","default":""}])",
         "[0].kind: unknown variant `Text`, expected one of `text`, `number`, `secret`, `printer`"},
        {R"([{"key":"K","label":"L","kind":"text"}])", "[0]: missing field `default`"},
        {R"([{"key":"K","label":"L","kind":"text","default":"","optional":null}])", "[0].optional: invalid type: null"},
        {R"([{"key":"K","label":"L","kind":"text","default":"","enables":null}])", "[0].enables: invalid type: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = Input::from_value(json::parse(c.text));
        ASSERT_FALSE(v.has_value());
        EXPECT_TRUE(v.error().with_path().starts_with(c.message)) << v.error().with_path();
        const auto t = Input::deserialize_json(c.text);
        ASSERT_FALSE(t.has_value());
        EXPECT_NE(t.error().message.find(" at line 1 column "), std::string::npos);
    }
    // Keys need not be unique.
    EXPECT_TRUE(Input::deserialize_json(R"([{"key":"K","label":"a","kind":"text","default":""},
                                            {"key":"K","label":"b","kind":"text","default":""}])")
                    .has_value());
}

// Each written form is fed to its own reader and compared with the original record, so a renamed
// or dropped member in a writer shows up as a difference.
TEST(ExampleWriters, WrittenFormsReadBack) {
    const auto e = Example::deserialize_json(kTableOrder).value();
    const Needs needs = Needs::from_value(example_spec_to_json(e.needs)).value();
    EXPECT_EQ(needs, e.needs);
    EXPECT_EQ(Try::from_value(example_try_to_json(*e.try_)).value(), *e.try_);
    // Starts as null and becomes an object when the field writer puts its `inputs` member in.
    json inputs;
    serialize_inputs_field(inputs, e.inputs);
    EXPECT_EQ(Input::from_value(inputs["inputs"]).value(), e.inputs);

    json object;
    // Empty needs are written out in full because the reader refuses null there, while an absent
    // `try` or `mock` may be written as null, which reads back as absent.
    serialize_needs_field(object, Needs{});
    serialize_try_field(object, std::nullopt);
    serialize_mock_field(object, std::nullopt);
    EXPECT_EQ(object, json::parse(R"({"needs":{"config":"","env":[],"mocks":[],"sources":[]},"try":null,"mock":null})"));
    // Writing the same field again replaces the null from before, and empty services come out as
    // an empty object, not null, which the reader would refuse.
    serialize_mock_field(object, MockSpec{{"a"}, "svc", {}});
    EXPECT_EQ(object["mock"], json::parse(R"({"nodes":["a"],"service":"svc","services":{}})"));
    EXPECT_EQ(example_note_to_json(Runs{RunMode::dry_run, "n"}), json::parse(R"({"mode":"dry-run","note":"n"})"));
    EXPECT_EQ(example_scope_to_json(Audience::both), json("both"));
    EXPECT_EQ(as_str(InputKind::printer), "printer");
}

// The `_from_json` readers take JSON text, so the word carries its quotes; the `_from_value`
// readers take the bare word.
TEST(WordReaders, WordsAreExactInBothForms) {
    EXPECT_EQ(audience_from_json(R"("both")").value(), Audience::both);
    EXPECT_EQ(run_mode_from_value("dry-run").value(), RunMode::dry_run);
    EXPECT_EQ(input_kind_from_json(R"("secret")").value(), InputKind::secret);
    EXPECT_EQ(audience_from_value("Plant").error().message,
              "unknown variant `Plant`, expected one of `plant`, `business`, `both`");
    // The column is that of the closing quote: seven letters of `dry_run` and two quotes make 9.
    EXPECT_EQ(run_mode_from_json(R"("dry_run")").error().message,
              "unknown variant `dry_run`, expected one of `ready`, `dry-run`, `setup` at line 1 column 9");
    EXPECT_FALSE(input_kind_from_value("Text").has_value());
}

TEST(ExampleNodeTypes, DistinctInOrderWithoutComments) {
    Example e;
    e.flow = json::parse(R"({"nodes":[{"type":"comment"},{"type":"source"},{"type":"transform"},{"id":"x"},
                                      {"type":5},"loose",{"type":"transform"},{"type":"sink"}]})");
    // From eight entries three types remain, in order of first appearance: the comment, the node
    // without a type, the numeric type, the loose string and the second `transform` are passed
    // over.
    EXPECT_EQ(example_node_types(e), (std::vector<std::string>{"source", "transform", "sink"}));
    // Nodes that are not a list, or a flow that is null, give no types instead of an error.
    e.flow = json::parse(R"({"nodes":{}})");
    EXPECT_TRUE(example_node_types(e).empty());
    e.flow = nullptr;
    EXPECT_TRUE(example_node_types(e).empty());
}

}  // namespace
}  // namespace kelm::examples
