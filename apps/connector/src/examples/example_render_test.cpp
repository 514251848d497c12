/*
 * Checks rendering from the answers to the finished JSON: which check fails first, what each kind
 * of input puts into the placeholders, how mock flags, enabled nodes and prefixes change the flow,
 * and where the growth limit refuses. Small builders make inputs and examples in memory, so no
 * example documents or installed packages are involved. Most tests go through the whole render;
 * filling, prefixing and default values are also tested directly. Expected messages are compared
 * in full, so a change of wording in the renderer must be made here too.
 */
#include "examples/example_render.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelm::examples {
namespace {

using nlohmann::json;

// The label is built before the key is moved from; the other way round it would use a moved-from
// string. The default `x` lets a required input pass without an answer.
Input input(std::string key, InputKind kind = InputKind::text, std::string def = "x") {
    Input in;
    in.label = key + " label";
    in.key = std::move(key);
    in.kind = kind;
    in.default_value = std::move(def);
    return in;
}

// Mock, lookups, app and try stay unset unless a test adds them, so a test without them also
// covers their absence.
Example example_with(std::vector<Input> inputs, json flow = json::object()) {
    Example e;
    e.id = "ex";
    e.inputs = std::move(inputs);
    e.flow = std::move(flow);
    return e;
}

// Folds success into the word `rendered`, so that one string comparison covers both outcomes.
std::string render_error(const Example& e, const Answers& answers, bool mock = true, std::string_view prefix = "p") {
    auto r = render_example(e, answers, mock, prefix);
    return r ? std::string("rendered") : r.error().message;
}

TEST(RenderExample, ThePrefixRule) {
    const Example e = example_with({});
    EXPECT_EQ(render_error(e, {}, true, "biz-webhook-erp_2"), "rendered");
    // The last entry is a word with accented letters in UTF-8: letters outside ASCII are refused
    // as well.
    for (std::string_view bad : {"", "a b", "a.b", "\xC3\xA9t\xC3\xA9"})
        EXPECT_EQ(render_error(e, {}, true, bad), "prefix must be letters, digits, - or _") << bad;
}

TEST(RenderExample, ErrorsInCheckOrder) {
    // Its empty default makes this input fail whenever it gets no answer, which the cases on check
    // order build on.
    Input required = input("NAME", InputKind::text, "");
    Input device = input("DEVICE");
    device.pattern = "^[A-Za-z0-9._-]{1,64}$";
    // The default `x` gets past the empty check, so the pattern is compiled and its error
    // surfaces.
    Input bad_pattern = input("BAD");
    bad_pattern.pattern = "(unclosed";
    Input limit = input("LIMIT", InputKind::number, "85");
    Input secret = input("SMTP", InputKind::secret, "smtp_password");

    struct Case {
        const char* name;
        std::vector<Input> inputs;
        Answers answers;
        std::string message;
    };
    // Each case fails at one check, and some hold a second fault that must stay unreported. In the
    // case of the smallest unknown key, `DEVICE` is known, and `a` sorts before `device`.
    const Case cases[] = {
        {"required and empty", {required}, {}, "NAME label is required"},
        {"spaces only replace a default", {device}, {{"DEVICE", "  \t"}}, "DEVICE label is required"},
        {"line break", {device}, {{"DEVICE", "press\n1"}}, "DEVICE label must be one line"},
        {"pattern mismatch", {device}, {{"DEVICE", "press 1"}}, "DEVICE label: 'press 1' is not allowed here"},
        {"bad pattern", {bad_pattern}, {{"BAD", "x"}}, "input BAD: bad pattern: missing ): (unclosed"},
        {"not a number", {limit}, {{"LIMIT", "85 %"}}, "LIMIT label must be a number"},
        {"hex is not a number", {limit}, {{"LIMIT", "0x10"}}, "LIMIT label must be a number"},
        {"secret name", {secret}, {{"SMTP", "../x"}},
         "SMTP label: '../x' is not a valid secret name (letters, digits, - _ .)"},
        {"secret name with a slash first", {secret}, {{"SMTP", "/x"}},
         "SMTP label: '/x' is not a valid secret name (letters, digits, - _ .)"},
        {"first failing input decides", {device, required}, {{"DEVICE", "press 1"}},
         "DEVICE label: 'press 1' is not allowed here"},
        {"inputs before unknown keys", {required}, {{"ZZZ", "1"}}, "NAME label is required"},
        {"smallest unknown key, exact case", {device}, {{"DEVICE", "a"}, {"device", "b"}, {"a", "c"}},
         "unknown input a"},
        {"KEY_NAME is not an input", {secret}, {{"SMTP_NAME", "x"}}, "unknown input SMTP_NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_error(example_with(c.inputs), c.answers), c.message);
    }
}

TEST(RenderExample, AnswersBecomePlaceholderTexts) {
    Input device = input("DEVICE");
    device.pattern = "[0-9]";  // unanchored: a digit anywhere
    Input limit = input("LIMIT", InputKind::number, "85");
    Input secret = input("K", InputKind::secret, "smtp_password");
    // An empty optional secret must leave both of its placeholders empty, not give a reference
    // without a name.
    Input optional_secret = input("O", InputKind::secret, "");
    optional_secret.optional = true;
    Input optional_text = input("T");
    optional_text.optional = true;
    // This pattern would be an error if compiled. The blank answer given below ends the checks
    // before that point.
    optional_text.pattern = "(never compiled";
    // Each member shows one placeholder, and the square brackets make an empty filling visible.
    const Example e = example_with({device, limit, secret, optional_secret, optional_text},
                                   json{{"nodes", {{{"id", "n"},
                                                    {"d", "{{DEVICE}}"},
                                                    {"l", "{{LIMIT}}"},
                                                    {"k", "{{K}}"},
                                                    {"kn", "{{K_NAME}}"},
                                                    {"o", "[{{O}}][{{O_NAME}}]"},
                                                    {"t", "[{{T}}]"}}}}});
    // Signs, a missing whole or fractional part, exponents and the special words are all accepted.
    for (std::string_view number : {"85", "-3.5", "1e3", ".5", "NaN", "5.", "+inf"}) {
        // The spaces around `abc1` are trimmed before filling, and the blank answer for T counts
        // as empty.
        auto r = render_example(e, {{"DEVICE", " abc1 "}, {"LIMIT", std::string(number)}, {"K", "team/smtp"}, {"T", "  "}},
                                true, "p");
        ASSERT_TRUE(r.has_value()) << number << ": " << r.error().message;
        const json& node = r->flow["nodes"][0];
        EXPECT_EQ(node["d"], "abc1");
        EXPECT_EQ(node["l"], std::string(number));  // as typed, still a text
        EXPECT_EQ(node["k"], "${secret:team/smtp}");
        EXPECT_EQ(node["kn"], "team/smtp");
        EXPECT_EQ(node["o"], "[][]");
        EXPECT_EQ(node["t"], "[]");
    }
}

TEST(RenderExample, RealOnlyInputsTakeTheirDefaultWhileTheMockIsInEffect) {
    // The two addresses differ, so the filled `url` tells whether the default or the answer was
    // used.
    Input url = input("URL", InputKind::text, "https://erp.example.com");
    url.real_only = true;
    Example e = example_with({url}, json{{"nodes", {{{"id", "erp"}, {"url", "{{URL}}"}}}}});
    const Answers answers{{"URL", "https://erp.acme.test"}};
    // Without a mock part the answer counts, even with mock asked for.
    EXPECT_EQ(render_example(e, answers, true, "p")->flow["nodes"][0]["url"], "https://erp.acme.test");
    EXPECT_EQ(render_example(e, answers, true, "p")->mocks, json::object());
    // From here on the example ships a mock, so the same call with the same answer falls back to
    // the default.
    e.mock = MockSpec{{"erp"}, "ex-erp", {{"ex-erp", json{{"endpoints", json::array()}}}}};
    EXPECT_EQ(render_example(e, answers, true, "p")->flow["nodes"][0]["url"], "https://erp.example.com");
    EXPECT_EQ(render_example(e, answers, false, "p")->flow["nodes"][0]["url"], "https://erp.acme.test");
}

// Covers a plain node, a source with an `sftp` object and a node the mock does not name, which
// must stay as it is.
TEST(RenderExample, MockFlagsGoOnTheNodeOrInsideItsSftpObject) {
    // The first node already carries both mock members, so overwriting them can be told apart from
    // merely adding them.
    Example e = example_with({}, json::parse(R"({"nodes":[
        {"id":"teams","type":"http","mock":false,"mock_service":"old"},
        {"id":"src","type":"source","match":"sftp:x","sftp":{"host":"h"}},
        {"id":"other","type":"http"}]})"));
    e.mock = MockSpec{{"teams", "src"}, "ex-teams", {{"ex-teams", json{{"endpoints", json::array()}}}}};
    const auto on = render_example(e, {}, true, "p");
    ASSERT_TRUE(on.has_value()) << on.error().message;
    const json& nodes = on->flow["nodes"];
    EXPECT_EQ(nodes[0]["mock"], true);
    EXPECT_EQ(nodes[0]["mock_service"], "ex-teams");
    EXPECT_FALSE(nodes[1].contains("mock"));
    EXPECT_EQ(nodes[1]["sftp"], json::parse(R"({"host":"h","mock":true,"mock_service":"ex-teams"})"));
    EXPECT_FALSE(nodes[2].contains("mock"));
    EXPECT_EQ(on->mocks, json::parse(R"({"ex-teams":{"endpoints":[]}})"));

    // Without the mock the flow keeps what the example wrote, here `mock` false, and no services
    // are handed out.
    const auto off = render_example(e, {}, false, "p");
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->flow["nodes"][0]["mock"], false);
    EXPECT_EQ(off->mocks, json::object());

    // The ids of the mock are looked up only while it is in effect, so the same unknown node fails
    // one render and not the other.
    e.mock->nodes.push_back("ghost");
    EXPECT_EQ(render_error(e, {}, true), "mock names unknown node ghost");
    EXPECT_EQ(render_error(e, {}, false), "rendered");
}

TEST(RenderExample, EnablesOnlyForANonEmptyAnswer) {
    // An empty default on an optional input means that no answer gives an empty value, which must
    // leave the node disabled.
    Input host = input("SMTP_HOST", InputKind::text, "");
    host.optional = true;
    host.enables = {"mail"};
    const Example e = example_with({host}, json::parse(R"({"nodes":[{"id":"mail","disabled":true}]})"));
    EXPECT_FALSE(render_example(e, {{"SMTP_HOST", "relay-1"}}, true, "p")->flow["nodes"][0].contains("disabled"));
    EXPECT_EQ(render_example(e, {}, true, "p")->flow["nodes"][0]["disabled"], true);

    // The same input pointing at a missing node: the fault shows only once an answer makes the
    // renderer look for it.
    Input ghost = host;
    ghost.enables = {"nowhere"};
    const Example g = example_with({ghost}, json::object());
    EXPECT_EQ(render_error(g, {}), "rendered");
    EXPECT_EQ(render_error(g, {{"SMTP_HOST", "relay-1"}}), "input SMTP_HOST enables unknown node nowhere");
}

TEST(FillPlaceholders, Cases) {
    // Keys with spaces and the empty key are valid table entries. They show that a placeholder is
    // looked up exactly as written, without trimming.
    const PlaceholderTable table{{"A", "1"}, {" A ", "never"}, {"", "empty"}, {"V", "{{B}}"}};
    struct Case {
        std::string text;
        std::string filled;  // or the message
    };
    // V's text is itself a placeholder for B, which is not in the table. If filled texts were
    // scanned again, that case would fail instead of giving `{{B}}`.
    const PlaceholderTable a_only{{"A", "1"}, {"V", "{{B}}"}};
    const Case with_a[] = {
        {"{{A}}-{{A}}", "1-1"},
        {"x {{A", "x {{A"},
        {"{{A}} and {{A", "1 and {{A"},
        {"{{V}}", "{{B}}"},
        {"no braces", "no braces"},
        {"{{ A }}", "the example uses {{ A }} but defines no input  A "},
        {"{{}}", "the example uses {{}} but defines no input "},
    };
    for (const auto& c : with_a) {
        json v = c.text;
        auto r = fill_example_placeholders(v, a_only);
        // On success the filled text is compared, on failure the message, so one column of the
        // table serves both.
        EXPECT_EQ(r ? v.get<std::string>() : r.error().message, c.filled) << c.text;
    }
    json spaced = "{{ A }}|{{}}";
    ASSERT_TRUE(fill_example_placeholders(spaced, table).has_value());
    EXPECT_EQ(spaced, "never|empty");

    // Member names stay.
    json named = json::parse(R"({"{{A}}": {"{{A}}": "{{A}}"}})");
    // The name `{{A}}` stands at two levels and only the innermost value changes, so names are
    // kept at any depth.
    ASSERT_TRUE(fill_example_placeholders(named, a_only).has_value());
    EXPECT_EQ(named, json::parse(R"({"{{A}}": {"{{A}}": "1"}})"));

    // Members by name in byte order ("{" after the letters), arrays in
    // order, numbers untouched; a failure keeps what came before it.
    json doc = json::parse(R"({"{{A}}": "{{A}}", "b": ["{{A}}", 5, "{{MISSING}}", "{{A}}"], "a": "{{A}}"})");
    // `a` is filled first, then the first item of `b`. The missing key stops the walk there, so
    // the last item of `b` and the member named `{{A}}` are not reached.
    auto r = fill_example_placeholders(doc, a_only);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "the example uses {{MISSING}} but defines no input MISSING");
    EXPECT_EQ(doc, json::parse(R"({"{{A}}": "{{A}}", "b": ["1", 5, "{{MISSING}}", "{{A}}"], "a": "1"})"));
}

TEST(RenderExample, TheAnswerCannotChangeTheDocumentsShape) {
    Input name = input("NAME");
    const Example e = example_with({name}, json::parse(R"({"nodes":[{"id":"n","label":"{{NAME}}"}]})"));
    // Put into JSON text, this answer would close the string and add a member. Filled into a
    // parsed value it remains one string, and the node keeps its two members.
    const std::string hostile = R"(x", "injected": {"a": "}})";
    const auto r = render_example(e, {{"NAME", hostile}}, true, "p");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->flow["nodes"][0]["label"], hostile);
    EXPECT_EQ(r->flow["nodes"][0].size(), 2u);
}

// Answers and the prefix are one-line texts; one repeated into many places
// would grow the rendered example without bound, and is refused.
TEST(RenderExample, AnAnswerOrPrefixRepeatedIntoManyPlacesIsRefused) {
    // 1,024 placeholders in one text: answers of 16384 bytes would add 16777216 bytes, twice the
    // limit, while 4096 bytes each add 4194304 and fit.
    std::string label;
    for (int i = 0; i < 1024; ++i) label += "{{NAME}}";
    const Example repeated = example_with({input("NAME")}, json{{"nodes", {{{"id", "n"}, {"label", label}}}}});
    json nodes = json::array();
    // With 100 ids, a prefix of 100000 bytes would add 100 * 100001 = 10000100 bytes, over the
    // limit, and one of 1000 bytes only 100100.
    for (int i = 0; i < 100; ++i) nodes.push_back({{"id", fmt::format("n{}", i)}});
    const Example many_ids = example_with({input("NAME")}, json{{"nodes", nodes}});
    const std::string refusal =
        "the rendered example grows by more than 8388608 bytes: an answer or the prefix repeats into too many places";
    const struct {
        const char* name;
        const Example& example;
        std::string answer;
        std::string prefix;
        bool refused;
    } cases[] = {
        {"a 16 KiB answer in 1,024 places", repeated, std::string(16384, 'a'), "p", true},
        {"a 4 KiB answer in 1,024 places", repeated, std::string(4096, 'a'), "p", false},
        {"a 100 KB prefix on 100 ids", many_ids, "x", std::string(100000, 'p'), true},
        {"a 1 KB prefix on 100 ids", many_ids, "x", std::string(1000, 'p'), false},
    };
    // The example with many ids has no placeholder, so its answer costs nothing and the prefix
    // alone decides.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = render_example(c.example, {{"NAME", c.answer}}, true, c.prefix);
        EXPECT_EQ(r ? std::string("rendered") : r.error().message, c.refused ? refusal : "rendered");
    }
}

TEST(PrefixIds, EveryListedMemberAndNothingElse) {
    // Mixes what must change with lookalikes that must not: entries that are not objects or texts,
    // `pkg:` names, an `id` nested in `settings`, `from_port`, and a node without an id.
    json flow = json::parse(R"({
      "flows": [{"id": "main", "name": "Main"}, "loose"],
      "nodes": [
        {"id": "src", "type": "source", "match": "webhook:x", "flow": "web", "mock_service": "m"},
        {"id": "tail-out", "links": ["tail-in", 5], "compensate": "undo", "group": "g1"},
        {"id": "call", "calls": "pkg:acme/enrich", "compensate": "pkg:acme/undo", "settings": {"id": "inner"}},
        {"type": "no-id"}],
      "edges": [{"id": "src-flag", "from": "src", "to": "flag", "from_port": "error"}]})");
    prefix_example_ids(flow, "p");
    EXPECT_EQ(flow, json::parse(R"({
      "flows": [{"id": "p-main", "name": "Main"}, "loose"],
      "nodes": [
        {"id": "p-src", "type": "source", "match": "webhook:x", "flow": "p-web", "mock_service": "m"},
        {"id": "p-tail-out", "links": ["p-tail-in", 5], "compensate": "p-undo", "group": "p-g1"},
        {"id": "p-call", "calls": "pkg:acme/enrich", "compensate": "pkg:acme/undo", "settings": {"id": "inner"}},
        {"type": "no-id"}],
      "edges": [{"id": "p-src-flag", "from": "p-src", "to": "p-flag", "from_port": "error"}]})"));

    // The tabs and edges arrays are missing here; prefixing must neither fail nor create them.
    json bare = json::parse(R"({"nodes": [{"id": "a"}]})");
    prefix_example_ids(bare, "p");
    EXPECT_EQ(bare, json::parse(R"({"nodes": [{"id": "p-a"}]})"));
}

TEST(RenderExample, WhatTheExampleShipsAndUses) {
    // The default `b` is a secret name the flow also refers to in plain text, so collecting the
    // names has a duplicate to merge.
    Input secret = input("PW", InputKind::secret, "b");
    // All three sources have the same `match`. The disabled one drops out, and the one with
    // `disabled` false counts, which leaves two equal entries.
    Example e = example_with({secret}, json::parse(R"({
      "flows": [{"id": "main"}],
      "nodes": [
        {"id": "src", "type": "source", "match": "orders:*"},
        {"id": "off", "type": "source", "match": "orders:*", "disabled": true},
        {"id": "again", "type": "source", "match": "orders:*", "disabled": false},
        {"id": "mail", "type": "email", "password": "{{PW}}", "note": "${secret:a} and ${secret:b}"}]})"));
    // Needs, lookups, app and try each use the same placeholder, so a part left out of filling
    // would show up in the expectations below.
    e.needs.env = {"the secret {{PW_NAME}}"};
    e.lookups = std::map<std::string, json>{{"codes", json{{"title", "for {{PW_NAME}}"}}}};
    e.app = json{{"id", "{{PW_NAME}}-app"}};
    e.try_ = Try{"src", json{{"who", "{{PW_NAME}}"}}};
    const auto r = render_example(e, {}, true, "p");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->sources, (std::vector<std::string>{"orders:*", "orders:*"}));
    // `b` is found in the note and through the filled password, yet listed once; `a` appears only
    // in the middle of a text.
    EXPECT_EQ(r->secrets, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->needs.env, std::vector<std::string>{"the secret b"});
    EXPECT_EQ(r->lookups, json::parse(R"({"codes": {"title": "for b"}})"));
    EXPECT_EQ(*r->app, json::parse(R"({"id": "b-app"})"));  // not prefixed
    ASSERT_TRUE(r->try_.has_value());
    EXPECT_EQ(r->try_->node, "p-src");
    EXPECT_EQ(r->try_->record, json::parse(R"({"who": "b"})"));
    EXPECT_EQ(r->flow["nodes"][0]["match"], "orders:*");

    const json written = rendered_example_to_json(*r);
    EXPECT_EQ(written["try"], json::parse(R"({"node": "p-src", "record": {"who": "b"}})"));
    EXPECT_EQ(written["needs"]["config"], "");

    // Fill order: flow, needs, app, try, lookups; the first unknown key names the fault.
    e.lookups = std::map<std::string, json>{{"codes", "{{L}}"}};
    // Each step below gives an earlier part its own unknown key and leaves the later ones in
    // place, so the message moves from T to APP to N. L, in the lookups, is not reported.
    e.try_ = Try{"src", "{{T}}"};
    EXPECT_EQ(render_error(e, {}), "the example uses {{T}} but defines no input T");
    e.app = json("{{APP}}");
    EXPECT_EQ(render_error(e, {}), "the example uses {{APP}} but defines no input APP");
    e.needs.config = "{{N}}";
    EXPECT_EQ(render_error(e, {}), "the example uses {{N}} but defines no input N");

    // None of it shipped: empty mocks and lookups, no app, no try.
    const auto bare = render_example(example_with({}), {}, true, "p");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->lookups, json::object());
    // In the struct the absent parts are unset; in the JSON form they are written as null instead
    // of being left out.
    EXPECT_FALSE(bare->app || bare->try_);
    EXPECT_TRUE(rendered_example_to_json(*bare)["try"].is_null());
    EXPECT_TRUE(rendered_example_to_json(*bare)["app"].is_null());
}

TEST(RenderExample, TheExampleItselfIsNotChanged) {
    Input in = input("A");
    Example e = example_with({in}, json::parse(R"({"nodes":[{"id":"n","v":"{{A}}","disabled":true}]})"));
    // The node is mocked, enabled and filled all in one render, so each kind of edit would show if
    // it were made on the example itself.
    e.mock = MockSpec{{"n"}, "svc", {}};
    e.inputs[0].enables = {"n"};
    const Example before = e;
    ASSERT_TRUE(render_example(e, {{"A", "1"}}, true, "p").has_value());
    EXPECT_EQ(e, before);
}

TEST(DefaultValues, SecretInputsGiveAReferenceAndTheirName) {
    // Two inputs share key A, and both pairs must come back in input order. The secret with an
    // empty default gives a reference without a name.
    const Example e = example_with({input("A", InputKind::text, "1"), input("S", InputKind::secret, ""),
                                    input("A", InputKind::number, "2")});
    EXPECT_EQ(example_default_values(e), (std::vector<std::pair<std::string, std::string>>{
                                             {"A", "1"}, {"S", "${secret:}"}, {"S_NAME", ""}, {"A", "2"}}));
}

TEST(RenderExample, TheLaterOfTwoInputsWithOneKeyWins) {
    // The table has one entry per key and the inputs are put in by order, so the second overwrites
    // the first.
    const Example e = example_with({input("A", InputKind::text, "first"), input("A", InputKind::text, "second")},
                                   json::parse(R"({"v":"{{A}}"})"));
    EXPECT_EQ(render_example(e, {}, true, "p")->flow["v"], "second");
}

}  // namespace
}  // namespace kelm::examples
