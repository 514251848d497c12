/*
 * Drives YamlSource over small documents and checks kinds, values, enumeration words and the full
 * text of error messages, positions included. Most tests go through AtValue, which opens the
 * top-level map and stops at the value of `v`; the others step through maps and sequences
 * themselves to check order, nesting and closing. Since "v: " takes three characters, a value on
 * the first line starts at column 4, the column most expected messages name. Paths are pushed by
 * the tests, because the source does not add keys or indexes on its own.
 */
#include "core/yaml_source.hpp"

#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace kelm::core {
namespace {

YamlDoc doc_of(const std::string& text) {
    auto doc = parse_yaml_document(text);
    EXPECT_TRUE(doc) << doc.error().message;
    return std::move(*doc);
}

// A source positioned at the value of the top-level key `v`.
struct AtValue {
    // Declared before `src`, because members are initialised in declaration order and `src` is
    // built from it.
    YamlDoc doc;
    YamlSource src;
    explicit AtValue(const std::string& text) : doc(doc_of(text)), src(doc) {
        EXPECT_TRUE(src.begin_map("map"));
        auto key = src.next_key();
        // Three layers are checked in turn: the call succeeded, the map is not at its end, and the
        // key is "v".
        EXPECT_TRUE(key && *key && **key == "v");
    }
};

// `tag` holds an application tag with its leading "!"; standard tags such as !!str expect nullopt.
struct KindCase {
    std::string yaml;  // value of `v`
    ValueKind kind;
    std::optional<std::string> tag;
};

// A standard tag changes the kind and does not show up in tag(): `!!str 123` is a string. An
// application tag is reported and leaves the kind to the content: `!block 5` is an integer and
// `!block '5'` a string.
TEST(YamlSource, PeekLooksThroughTagsAndTagTellsThem) {
    const KindCase cases[] = {
        {"123", ValueKind::integer, std::nullopt},
        {"\"123\"", ValueKind::string, std::nullopt},
        {"'123'", ValueKind::string, std::nullopt},
        {"true", ValueKind::boolean, std::nullopt},
        {"'true'", ValueKind::string, std::nullopt},
        {"yes", ValueKind::string, std::nullopt},
        {"~", ValueKind::null, std::nullopt},
        {"", ValueKind::null, std::nullopt},
        {"''", ValueKind::string, std::nullopt},
        {"0x1F", ValueKind::integer, std::nullopt},
        {"0o17", ValueKind::integer, std::nullopt},
        {".inf", ValueKind::floating, std::nullopt},
        {"-.inf", ValueKind::floating, std::nullopt},
        {".nan", ValueKind::floating, std::nullopt},
        {"1e3", ValueKind::floating, std::nullopt},
        {"+12", ValueKind::integer, std::nullopt},
        {"|\n  text\n", ValueKind::string, std::nullopt},
        {"[1]", ValueKind::sequence, std::nullopt},
        {"{a: 1}", ValueKind::map, std::nullopt},
        {"!!str 123", ValueKind::string, std::nullopt},
        {"!!int \"7\"", ValueKind::integer, std::nullopt},
        {"!!null ''", ValueKind::null, std::nullopt},
        {"!block", ValueKind::null, "!block"},
        {"!block ''", ValueKind::string, "!block"},
        {"!block \"\"", ValueKind::string, "!block"},
        {"!block ~", ValueKind::null, "!block"},
        {"!block 5", ValueKind::integer, "!block"},
        {"!block '5'", ValueKind::string, "!block"},
        {"!block\n  ''", ValueKind::string, "!block"},
        {"!block # note\n  '5'", ValueKind::string, "!block"},
        {"&anchor !block", ValueKind::null, "!block"},
        {"!", ValueKind::null, "!"},
        {"! ''", ValueKind::string, "!"},
        {"! x", ValueKind::string, "!"},
        {"!t {a: 1}", ValueKind::map, "!t"},
        {"!t [1]", ValueKind::sequence, "!t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("v: " + c.yaml);
        // The sibling entry ends in an empty quoted text, so a bare `!block` passes only if that
        // text is not taken for the tag's content.
        AtValue at("v: " + c.yaml + "\nnext: ''\n");
        // Neither tag() nor peek() uses the value up, so both look at the same one.
        EXPECT_EQ(at.src.tag(), c.tag);
        auto kind = at.src.peek();
        ASSERT_TRUE(kind) << kind.error().message;
        EXPECT_EQ(*kind, c.kind);
    }
}

TEST(YamlSource, TagWithoutContentDoesNotTakeTheNextEntry) {
    // The quoted text on the following lines belongs to sibling entries, not
    // to the tag.
    for (const char* text : {"v: !block\n'w': 1\n", "- v: !block\n  'w': 1\n", "v: !block\n# c\n'w': 1\n"}) {
        // The next quoted text starts at the column of the key `v`, once at the top level, once
        // inside a sequence element, and once after a comment line.
        SCOPED_TRACE(text);
        auto doc = doc_of(text);
        YamlSource src(doc);
        // The second text wraps the map in a sequence, so its first element has to be entered
        // before the map can be opened.
        if (doc.root().IsSequence()) {
            ASSERT_TRUE(src.begin_seq("seq"));
            ASSERT_TRUE(*src.next_element());
        }
        ASSERT_TRUE(src.begin_map("map"));
        ASSERT_EQ(**src.next_key(), "v");
        EXPECT_EQ(*src.peek(), ValueKind::null);
    }
}

struct StringCase {
    std::string yaml;
    std::string result;  // value, or the error message
    bool ok;
};

TEST(YamlSource, ReadStringRefusesOtherKinds) {
    const StringCase cases[] = {
        {"abc", "abc", true},
        {"\"123\"", "123", true},
        {"yes", "yes", true},
        {"7d", "7d", true},
        {"'  padded  '", "  padded  ", true},
        {"!!str 123", "123", true},
        {"123", "invalid type: integer `123`, expected a string at line 1 column 4", false},
        {"-4", "invalid type: integer `-4`, expected a string at line 1 column 4", false},
        {"true", "invalid type: boolean `true`, expected a string at line 1 column 4", false},
        {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 4", false},
        {"~", "invalid type: null, expected a string at line 1 column 4", false},
        {"", "invalid type: null, expected a string at line 2 column 1", false},
        {"[a]", "invalid type: sequence, expected a string at line 1 column 4", false},
        {"{a: b}", "invalid type: map, expected a string at line 1 column 4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("v: " + c.yaml);
        AtValue at("v: " + c.yaml + "\n");
        // next_key leaves the path alone, so the test adds the key itself; the error path checked
        // below is "v" for that reason.
        at.src.push_key("v");
        auto s = at.src.read_string("a string");
        ASSERT_EQ(s.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*s, c.result);
        } else {
            EXPECT_EQ(s.error().message, c.result);
            EXPECT_EQ(s.error().path, "v");
        }
    }
}

// The largest u64 and the smallest i64 must come back digit for digit, and a double could not hold
// 18446744073709551615 exactly. 1e3 stays a float although its value is whole.
TEST(YamlSource, ReadNumberKeepsIntegersExact) {
    struct Case {
        std::string yaml;
        Number::Kind kind;
        std::string value;
    };
    const Case cases[] = {
        {"18446744073709551615", Number::Kind::u64, "18446744073709551615"},
        {"-9223372036854775808", Number::Kind::i64, "-9223372036854775808"},
        {"0x1F", Number::Kind::u64, "31"},
        {"+12", Number::Kind::u64, "12"},
        {"1e3", Number::Kind::f64, "1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        AtValue at("v: " + c.yaml + "\n");
        auto n = at.src.read_number("u64");
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->kind, c.kind);
        // The float is cast to an integer before printing, so 1e3 gives "1000" and not
        // "1000.000000".
        std::string got = n->kind == Number::Kind::u64   ? std::to_string(n->u)
                          : n->kind == Number::Kind::i64 ? std::to_string(n->i)
                                                         : std::to_string(static_cast<long long>(n->f));
        EXPECT_EQ(got, c.value);
    }
}

// "u16" is only wording for the message. The first row fails because it exceeds 64 bits, which
// makes it an invalid value; a quoted number or a boolean is an invalid type.
TEST(YamlSource, ReadNumberErrors) {
    const StringCase cases[] = {
        {"99999999999999999999", "invalid value: integer `99999999999999999999`, expected u16 at line 1 column 4",
         false},
        {"\"123\"", "invalid type: string \"123\", expected u16 at line 1 column 4", false},
        {"true", "invalid type: boolean `true`, expected u16 at line 1 column 4", false},
        {"!!int abc", "invalid value: string \"abc\", expected a value fitting !!int at line 1 column 4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        AtValue at("v: " + c.yaml + "\n");
        auto n = at.src.read_number("u16");
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message, c.result);
    }
}

TEST(YamlSource, ReadBoolOnlyTakesCoreBooleans) {
    for (const char* yes : {"true", "True", "TRUE", "!!bool true"}) {
        AtValue at(std::string("v: ") + yes + "\n");
        auto b = at.src.read_bool("a boolean");
        ASSERT_TRUE(b) << yes;
        EXPECT_TRUE(*b);
    }
    // A YAML 1.1 word, a quoted 'true' and the number 1 are all refused, since none of them has
    // the boolean kind.
    for (const char* no : {"yes", "on", "'true'", "1"}) {
        AtValue at(std::string("v: ") + no + "\n");
        EXPECT_FALSE(at.src.read_bool("a boolean")) << no;
    }
}

// The repeated b appears twice, each time with its own value, so noticing duplicates is up to the
// caller. read_json behaves differently and keeps the last one.
TEST(YamlSource, MappingEntriesInDocumentOrderWithDuplicates) {
    auto doc = doc_of("b: 1\na: 2\nb: 3\n");
    YamlSource src(doc);
    ASSERT_TRUE(src.begin_map("map"));
    std::string seen;
    while (true) {
        auto key = src.next_key();
        ASSERT_TRUE(key);
        // An empty optional inside a successful result means the end of the map; a failed result
        // would be an error.
        if (!*key) break;
        auto n = src.read_number("u64");
        ASSERT_TRUE(n);
        seen += **key + "=" + std::to_string(n->u) + " ";
    }
    EXPECT_EQ(seen, "b=1 a=2 b=3 ");
}

TEST(YamlSource, UnreadValuesAreSkippedByTheNextKey) {
    auto doc = doc_of("a: [1, 2]\nb: {c: d}\nz: 9\n");
    YamlSource src(doc);
    ASSERT_TRUE(src.begin_map("map"));
    ASSERT_EQ(**src.next_key(), "a");
    // Skipping drops the whole list, so the next key is the sibling b and nothing from inside [1,
    // 2].
    ASSERT_TRUE(src.skip());
    ASSERT_EQ(**src.next_key(), "b");
    ASSERT_TRUE(src.skip());
    ASSERT_EQ(**src.next_key(), "z");
    EXPECT_EQ(src.read_number("u8")->u, 9u);
    EXPECT_FALSE(*src.next_key());
}

// A key is typed like any plain scalar, so 1, true and ~ are refused although they could be read
// as text. For `? [1]` the key starts at column 3, after the question mark and the blank.
TEST(YamlSource, NonStringKeysAreRefused) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"1: a\n", "invalid type: integer `1`, expected a string at line 1 column 1"},
        {"x: 1\ntrue: a\n", "invalid type: boolean `true`, expected a string at line 2 column 1"},
        {"? [1]\n: a\n", "invalid type: sequence, expected a string at line 1 column 3"},
        {"~: a\n", "invalid type: null, expected a string at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = doc_of(c.text);
        YamlSource src(doc);
        ASSERT_TRUE(src.begin_map("map"));
        Result<std::optional<std::string>> key;
        // Valid entries are stepped over until a key is refused, because in the second row the bad
        // key comes after a good one.
        do {
            key = src.next_key();
            if (key && *key) {
                ASSERT_TRUE(src.skip());
            }
        } while (key && *key);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, c.message);
    }
    // Quoted and tagged text keys are strings.
    auto doc = doc_of("'1': a\n!k 2x: b\n");
    YamlSource src(doc);
    ASSERT_TRUE(src.begin_map("map"));
    EXPECT_EQ(**src.next_key(), "1");
    ASSERT_TRUE(src.skip());
    EXPECT_EQ(**src.next_key(), "2x");
}

// Every tagged form has content, even a bare `!block`, whose content is null. `{block: null}`
// counts as having content too, while plain or quoted text is a word alone. A lone "!" keeps its
// mark, as there is nothing after it to use as the word.
TEST(YamlSource, VariantHeads) {
    struct Case {
        std::string yaml;
        std::string word;
        bool has_content;
    };
    const Case cases[] = {
        {"block", "block", false}, {"'block'", "block", false},
        {"!block", "block", true}, {"!block ''", "block", true},
        {"!", "!", true},          {"{block: null}", "block", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        AtValue at("v: " + c.yaml + "\n");
        auto head = at.src.begin_variant("enum OverflowPolicy");
        ASSERT_TRUE(head) << head.error().message;
        EXPECT_EQ(head->word, c.word);
        EXPECT_EQ(head->has_content, c.has_content);
    }
}

TEST(YamlSource, TagAloneIsUnitContentButEmptyQuotedTextIsNot) {
    {
        AtValue at("v: !block\n");
        ASSERT_TRUE(at.src.begin_variant("enum"));
        EXPECT_EQ(at.src.tag(), std::nullopt);  // the tag is used up by the word
        EXPECT_TRUE(at.src.read_null("unit"));
        EXPECT_TRUE(at.src.end_variant());
    }
    {
        AtValue at("v: !block ''\n");
        ASSERT_TRUE(at.src.begin_variant("enum"));
        // The quoted empty text is a string and not a null, so it does not pass as unit. The
        // position is that of the tagged node, column 4.
        auto r = at.src.read_null("unit");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid type: string \"\", expected unit at line 1 column 4");
    }
    {
        AtValue at("v: !scale {factor: 2}\n");
        auto head = at.src.begin_variant("enum");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->word, "scale");
        // The conversion succeeds because the tag has been used up by the word; read_json refuses
        // a value that still carries one.
        auto content = at.src.read_json();
        ASSERT_TRUE(content) << content.error().message;
        EXPECT_EQ(*content, nlohmann::json::parse(R"({"factor":2})"));
    }
}

// A map with two entries leaves open which key is the word, so it is an invalid value. An integer
// can never be a head, so it is an invalid type carrying the caller's description.
TEST(YamlSource, VariantShapeErrors) {
    {
        AtValue at("v: {a: 1, b: 2}\n");
        auto head = at.src.begin_variant("enum");
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().message, "invalid value: map, expected map with a single key at line 1 column 4");
    }
    {
        AtValue at("v: 5\n");
        auto head = at.src.begin_variant("enum OverflowPolicy");
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().message, "invalid type: integer `5`, expected enum OverflowPolicy at line 1 column 4");
    }
}

TEST(YamlSource, EndSeqEarly) {
    {
        AtValue at("v: [1, 2, 3]\n");
        ASSERT_TRUE(at.src.begin_seq("tuple"));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(*at.src.next_element());
            ASSERT_TRUE(at.src.skip());
        }
        // Two of three elements were handed out, so one is left over and the call fails with the
        // full length, 3.
        auto r = at.src.end_seq_early(2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid length 3, expected fewer elements in array at line 1 column 4");
    }
    {
        AtValue at("v: [1, 2]\nw: 5\n");
        ASSERT_TRUE(at.src.begin_seq("tuple"));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(*at.src.next_element());
            ASSERT_TRUE(at.src.skip());
        }
        // Succeeds although next_element has not yet reported the end, since all elements were
        // handed out. It also closes the sequence, which the next step depends on.
        ASSERT_TRUE(at.src.end_seq_early(2));
        // The enclosing mapping goes on.
        EXPECT_EQ(**at.src.next_key(), "w");
    }
}

// Both spellings of a word and a tag appear as elements. Only `!c` leaves content behind, shown as
// "+", and that null is read before moving on.
TEST(YamlSource, SequencesGiveEveryElementInOrder) {
    AtValue at("v:\n  - a\n  - 'b'\n  - !c\n");
    ASSERT_TRUE(at.src.begin_seq("seq"));
    std::string seen;
    while (*at.src.next_element()) {
        auto head = at.src.begin_variant("enum");
        ASSERT_TRUE(head);
        seen += head->word + (head->has_content ? "+" : "") + " ";
        if (head->has_content) {
            ASSERT_TRUE(at.src.read_null("unit"));
        }
    }
    EXPECT_EQ(seen, "a b c+ ");
}

// Covers each scalar kind in one value: quoted '123' stays text, yes is text, ~ is null, and the
// repeated d ends up as 2.
TEST(YamlSource, ReadJsonTypesScalarsAndKeepsLastRepeatedKey) {
    AtValue at(
        "v:\n  s: '123'\n  n: 123\n  neg: -5\n  f: 1.5\n  b: true\n  y: yes\n  z: ~\n  l: [1, 'x']\n  d: 1\n  d: 2\n");
    auto j = at.src.read_json();
    ASSERT_TRUE(j) << j.error().message;
    EXPECT_EQ(*j, nlohmann::json::parse(
                      R"({"s":"123","n":123,"neg":-5,"f":1.5,"b":true,"y":"yes","z":null,"l":[1,"x"],"d":2})"));
    // nlohmann::json treats equal numbers of different stored types as equal, so the comparison
    // above cannot show that 123 was kept as an unsigned integer.
    EXPECT_TRUE((*j)["n"].is_number_unsigned());
    EXPECT_TRUE((*j)["neg"].is_number_integer());
}

// Both rules hold inside nested values, and the position is that of the inner node: in `v: {a:
// !block}` the tag stands at column 8, and in `v: [1, {2: x}]` the key 2 at column 9.
TEST(YamlSource, ReadJsonRefusesTagsAndNonStringKeys) {
    struct Case {
        std::string yaml;
        std::string message;
    };
    const Case cases[] = {
        {"{a: !block}", "invalid type: enum, expected any valid JSON value at line 1 column 8"},
        {"[1, {2: x}]", "invalid type: integer `2`, expected a string at line 1 column 9"},
        {"!!int x", "invalid value: string \"x\", expected a value fitting !!int at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        AtValue at("v: " + c.yaml + "\n");
        auto j = at.src.read_json();
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error().message, c.message);
    }
}

TEST(YamlSource, BufferedValueReadsAgainWithPosition) {
    auto doc = doc_of("a: 1\nv: [x, 2]\n");
    YamlSource src(doc);
    ASSERT_TRUE(src.begin_map("map"));
    ASSERT_EQ(**src.next_key(), "a");
    ASSERT_TRUE(src.skip());
    ASSERT_EQ(**src.next_key(), "v");
    // Pushed before buffering, to show that the buffered value does not carry the outer path
    // along.
    src.push_key("v");
    auto buffered = src.buffer();
    ASSERT_TRUE(buffered);
    // Two rounds, each with a source of its own: the failed read in the first must not affect the
    // second or the successful read after the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = (*buffered)->open();
        auto r = again->read_string("a string");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid type: sequence, expected a string at line 2 column 4");
        // Paths start at the buffered value; the reader puts "v" in front.
        EXPECT_EQ(r.error().path, "");
    }
    auto again = (*buffered)->open();
    ASSERT_TRUE(again->begin_seq("seq"));
    ASSERT_TRUE(*again->next_element());
    EXPECT_EQ(*again->read_string("a string"), "x");
    src.pop_path();
    // buffer() took the value of v, so the outer map goes on from there and finds its end.
    EXPECT_FALSE(*src.next_key());
}

// The path follows the keys and the index the test pushes, while the position comes from the tree:
// in the fourth line, four blanks, a dash and another blank put `oops` at column 7.
TEST(YamlSource, ErrorsCarryPositionAndPath) {
    auto doc = doc_of("outer:\n  list:\n    - 1\n    - oops\n");
    YamlSource src(doc);
    ASSERT_TRUE(src.begin_map("map"));
    ASSERT_EQ(**src.next_key(), "outer");
    src.push_key("outer");
    ASSERT_TRUE(src.begin_map("map"));
    ASSERT_EQ(**src.next_key(), "list");
    src.push_key("list");
    ASSERT_TRUE(src.begin_seq("seq"));
    ASSERT_TRUE(*src.next_element());
    ASSERT_TRUE(src.skip());
    ASSERT_TRUE(*src.next_element());
    // Indexes count from zero, so the second element is 1.
    src.push_index(1);
    Error e = src.invalid_type("u8");
    EXPECT_EQ(e.message, "invalid type: string \"oops\", expected u8 at line 4 column 7");
    EXPECT_EQ(e.with_path(), "outer.list[1]: invalid type: string \"oops\", expected u8 at line 4 column 7");
    // invalid_type has already taken the value, so this error falls back on the node read last and
    // names the same position.
    Error custom = src.error("value out of range");
    EXPECT_EQ(custom.message, "value out of range at line 4 column 7");
}

TEST(YamlSource, WorksWithoutSourceText) {
    // A tree built elsewhere: tags alone still read as words without content.
    auto root = YAML::Load("v: !block\nq: \"5\"\n");
    // Built from a bare node, so there is no source text to consult. `!block` then counts as a tag
    // without content, and read_null below accepts it.
    YamlSource src(root);
    ASSERT_TRUE(src.begin_map("map"));
    ASSERT_EQ(**src.next_key(), "v");
    auto head = src.begin_variant("enum");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->word, "block");
    EXPECT_TRUE(src.read_null("unit"));
    ASSERT_EQ(**src.next_key(), "q");
    // Quoting is still recognised without the text, so "5" is read as a string and not as an
    // integer.
    EXPECT_EQ(*src.read_string("a string"), "5");
}

}  // namespace
}  // namespace kelm::core
