/*
 * Pins down the results, error texts and positions of parse_yaml, parse_yaml_document and
 * check_yaml_tree. Two helpers build texts of an exact nesting depth, so that the depth limit can
 * be tried at its last accepted level and one past it. parse_yaml returns two layers, a Result and
 * inside it an optional document, and the tests check both before they read a tree. Most expected
 * messages are compared whole, so a change to wording or to how columns are counted shows up here.
 * The last test carries a parsed tree and its source text on into the node lookups of
 * yaml_node.hpp.
 */
#include "core/yaml_document.hpp"

#include "core/yaml_node.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace kelm::core {
namespace {

// Each level is one sequence and the innermost is empty: depth 3 gives `[[[]]]`, which is three
// levels and no scalar.
std::string nested_flow(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` mappings, each the value of the one before.
std::string nested_block(std::size_t depth) {
    // Depth 3 gives `a:`, then `a:` indented by two, then `x: 1` indented by four. The depth must
    // be at least 1, since `depth - 1` below is unsigned and would wrap at 0.
    std::string out;
    for (std::size_t i = 0; i + 1 < depth; ++i) out += std::string(i * 2, ' ') + "a:\n";
    out += std::string((depth - 1) * 2, ' ') + "x: 1\n";
    return out;
}

TEST(YamlDocument, CountsDocuments) {
    struct Case {
        std::string text;
        bool has_document;
    };
    // A text without a document is a success holding an empty optional, not an error. `null` and
    // `---` differ from it: they do hold a document, whose value is null.
    const Case cases[] = {
        {"", false},    {"\n\n", false},        {"# only a comment\n  # and another\n", false},
        {"---", true},  {"---\n", true},        {"null", true},
        {"a: 1", true}, {"--- 1\n...\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: [" + c.text + "]");
        auto doc = parse_yaml(c.text);
        // The outer test is for an error; whether a document is present is the separate question
        // asked on the next line.
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(doc->has_value(), c.has_document);
    }
}

TEST(YamlDocument, LoneMarkerIsOneNullDocument) {
    auto doc = parse_yaml_document("---\n");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->root().IsNull());
}

TEST(YamlDocument, NoDocumentIsAnErrorWhenOneIsRequired) {
    // The same two kinds of text succeed through parse_yaml; only the stricter entry point turns
    // them into an error.
    for (const char* text : {"", "# nothing here\n"}) {
        auto doc = parse_yaml_document(text);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message, "no YAML document in the text (it is empty or holds only comments)");
    }
}

TEST(YamlDocument, SecondDocumentIsRefusedWithItsPosition) {
    auto doc = parse_yaml("a: 1\n---\nb: 2\n");
    ASSERT_FALSE(doc);
    // The position is that of the second `---` marker, not of the content `b: 2` that follows it.
    EXPECT_EQ(doc.error().message, "expected a single YAML document, found a second one at line 2 column 1");
    // Documents without content count as well, so two bare markers are already one document too
    // many.
    EXPECT_FALSE(parse_yaml("---\n---\n"));
}

TEST(YamlDocument, SyntaxErrorsCarryThePosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count characters, not bytes: in the U+001B case the two-byte é takes one column,
    // which puts the escape character at 10 rather than 11. The case with a NUL passes its length
    // of 11, because a plain C string would end at the NUL. An open quote is reported where it
    // starts, and neither `\"` in double quotes nor `''` in single quotes closes it.
    const Case cases[] = {
        {"a: 1\n b: 2\n", "illegal map value at line 2 column 3"},
        {"*nowhere\n", "the referenced anchor is not defined at line 1 column 1"},
        {"{a: [1\n", "end of sequence flow not found at line 2 column 1"},
        // yaml-cpp on its own would loop forever on these.
        {",", "unexpected character ',' after the document at line 1 column 1"},
        {"[a],", "unexpected character ',' after the document at line 1 column 4"},
        {"\"x\",\n", "unexpected character ',' after the document at line 1 column 4"},
        {"# ~t\n- -! '\n,", "unexpected character ',' after the document at line 3 column 1"},
        // Not YAML text at all; yaml-cpp would read another document.
        {"printers:\n  - {id: a}\n\x04  - {id: b}\n",
         "control character U+0004 is not allowed in YAML at line 3 column 1"},
        {std::string("a: 1\n\0b: 2\n", 11), "control character U+0000 is not allowed in YAML at line 2 column 1"},
        {"name: \"r\xc3\xa9\x1b[0m\"\n", "control character U+001B is not allowed in YAML at line 1 column 10"},
        // A quote left open would take in the rest of the file as its text.
        {"name: \"abc\nx: 1\n", "end of quoted scalar not found at line 1 column 7"},
        {"name: 'abc\nx: 1\n", "end of quoted scalar not found at line 1 column 7"},
        {"a:\n  - \"x\n  - y\n", "end of quoted scalar not found at line 2 column 5"},
        {"k: \"a\\\"\n", "end of quoted scalar not found at line 1 column 4"},
        {"k: 'it''s\n", "end of quoted scalar not found at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = parse_yaml(c.text);
        ASSERT_FALSE(doc);
        // Whole messages are compared, so the position suffix is held as firmly as the wording.
        EXPECT_EQ(doc.error().message, c.message);
    }
}

TEST(YamlDocument, QuotesThatCloseAreText) {
    // These are the counterparts of the unclosed quotes above: escaped and doubled quotes inside a
    // closed scalar, a line break folded to one space, and a byte order mark ahead of the first
    // key.
    const std::pair<std::string, std::string> cases[] = {
        {"k: \"it's \\\"so\\\"\"\n", "it's \"so\""},
        {"k: 'it''s'\n", "it's"},
        {"k: \"a\n  b\"\n", "a b"},
        {"\xEF\xBB\xBFk: 'x'\n", "x"},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        auto doc = parse_yaml(text);
        // Both layers must hold before the tree is read below; `*doc` alone would still be an
        // optional that may be empty.
        ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error().message);
        EXPECT_EQ((*doc)->root()["k"].as<std::string>(), value);
    }
}

TEST(YamlDocument, TabsAndBothLineEndsAreText) {
    // The tab and carriage return are control characters that must pass the check which refuses
    // U+0004 and U+001B.
    auto doc = parse_yaml("a:\t1\r\nb: \"x\ty\"\n");
    ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error().message);
    EXPECT_EQ((*doc)->root()["b"].as<std::string>(), "x\ty");
}

TEST(YamlDocument, NestingUpToTheLimitIsAccepted) {
    // Exactly 128 levels must pass; the next test starts at 129, so together they fix the
    // boundary.
    EXPECT_TRUE(parse_yaml(nested_flow(kYamlMaxDepth)));
    EXPECT_TRUE(parse_yaml(nested_block(kYamlMaxDepth)));
}

TEST(YamlDocument, DeeperNestingIsRefusedClearly) {
    // Only this prefix is compared, as the position differs from text to text. The 5000 brackets
    // that are never closed must also report the depth, not the missing end of the sequence.
    const std::string prefix = "YAML nesting too deep (more than 128 levels) at line ";
    // Just past our limit, and far past yaml-cpp's own guard.
    for (const std::string& text : {nested_flow(kYamlMaxDepth + 1), nested_block(kYamlMaxDepth + 1), nested_flow(5000),
                                    std::string(5000, '['), nested_block(2000)}) {
        auto doc = parse_yaml(text);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message.substr(0, prefix.size()), prefix) << doc.error().message;
    }
}

TEST(YamlDocument, DeepNestingErrorPointsAtTheNode) {
    auto doc = parse_yaml(nested_block(kYamlMaxDepth + 1));
    ASSERT_FALSE(doc);
    // The mapping at level 129 is the value of the key on line 128.
    EXPECT_EQ(doc.error().message, "YAML nesting too deep (more than 128 levels) at line 129 column 257");
}

TEST(YamlDocument, SelfReferencingAliasEndsAtTheDepthLimit) {
    // The alias names the sequence that contains it, so a walk descends without end unless the
    // depth limit stops it.
    auto doc = parse_yaml("&a [*a]\n");
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message.find("YAML nesting too deep"), std::string::npos);
}

TEST(YamlDocument, AliasExpansionIsBounded) {
    // Nine levels of ten aliases each would expand to a billion values.
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level lists the one before ten times: a0 holds 10 scalars, a1 reaches 100 and a5 a
    // million. The bound of 1,048,576 values is therefore passed by a6 at the latest, while the
    // nesting stays far below 128 levels.
    for (int i = 1; i <= 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
        text += "]\n";
    }
    auto doc = parse_yaml(text);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message.find("YAML document too large"), std::string::npos) << doc.error().message;
}

TEST(YamlDocument, AliasesThatRepeatALongTextAreBoundedByItsBytes) {
    // A 1 MB text through five levels of ten aliases: a few hundred thousand
    // values, a hundred gigabytes once read.
    std::string text = "s: &s \"" + std::string(1'000'000, 'x') + "\"\n";
    // By count alone this text would pass: the scalars reached add up to 1 + 10 + 100 + 1,000 +
    // 10,000 + 100,000 = 111,111. In bytes, `b` alone stands for 100 MB, above the limit of 64
    // MiB, so it is the byte bound that must answer.
    text += "a: &a [*s, *s, *s, *s, *s, *s, *s, *s, *s, *s]\n";
    for (const char* level : {"b: &b [*a", "c: &c [*b", "d: &d [*c", "e: [*d"}) {
        // The name before the level's own letter: for `b: &b [*a` this is `*a`. The level text
        // already holds the first alias, so the loop adds nine more.
        const std::string prev = std::string("*") + static_cast<char>(level[0] - 1);
        text += level;
        for (int j = 1; j < 10; ++j) text += ", " + prev;
        text += "]\n";
    }
    auto doc = parse_yaml(text);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message.find("YAML document too large (more than 67108864 bytes of text"), std::string::npos)
        << doc.error().message;
    // The same text once, without aliases, is read.
    EXPECT_TRUE(parse_yaml("s: \"" + std::string(1'000'000, 'x') + "\"\n"));
}

TEST(YamlDocument, ModestAliasesAreFine) {
    auto doc = parse_yaml("base: &b {x: 1}\nuse: *b\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)->root()["use"]["x"].Scalar(), "1");
}

TEST(YamlDocument, MappingsIterateInDocumentOrderWithRepeatedKeys) {
    auto doc = parse_yaml_document("zeta: 1\nalpha: 2\nzeta: 3\nmid: 4\n");
    ASSERT_TRUE(doc);
    std::string seen;
    // Iterating is what shows both `zeta` entries; a lookup by key would give just one value.
    for (auto it = doc->root().begin(); it != doc->root().end(); ++it) {
        seen += it->first.Scalar() + "=" + it->second.Scalar() + " ";
    }
    EXPECT_EQ(seen, "zeta=1 alpha=2 zeta=3 mid=4 ");
}

TEST(YamlDocument, CheckTreeAppliesToTreesBuiltElsewhere) {
    // YAML::Load does not apply the limits of this namespace, so a tree from it can be 129 levels
    // deep until check_yaml_tree refuses it.
    EXPECT_TRUE(check_yaml_tree(YAML::Load("[[1]]")));
    EXPECT_FALSE(check_yaml_tree(YAML::Load(nested_flow(kYamlMaxDepth + 1))));
}

// Settings that must be read before the whole document is (the state
// directory) are looked up by key path; only a plain string answers.
TEST(YamlDocument, LooksUpAStringByKeyPath) {
    struct Case {
        std::string text;
        std::optional<std::string> found;
    };
    // The quoted `007` keeps its zeros because quoting makes it a string, while the plain 7 is an
    // integer and gives nothing. A tag on the key does not hinder the match.
    const Case cases[] = {
        {"connector:\n  data_dir: /var/lib/kelm\n", "/var/lib/kelm"},
        {"connector:\n  data_dir: \"007\"\n", "007"},
        {"!!str connector:\n  data_dir: here\n", "here"},
        {"connector:\n  data_dir: 7\n", std::nullopt},
        {"connector:\n  data_dir: ~\n", std::nullopt},
        {"connector:\n  data_dir: [a]\n", std::nullopt},
        {"connector: [data_dir]\n", std::nullopt},
        {"connector:\n  other: x\n", std::nullopt},
        {"- connector\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: [" + c.text + "]");
        auto doc = parse_yaml_document(c.text);
        ASSERT_TRUE(doc) << doc.error().message;
        const auto node = yaml_entry_at(doc->root(), {"connector", "data_dir"});
        // The parent column matters only for a value that has a tag or anchor in front of it; none
        // of these has one, so -1 serves for all.
        const auto value = node ? yaml_string(*node, doc->text().get(), -1) : std::nullopt;
        EXPECT_EQ(value, c.found);
    }
}

}  // namespace
}  // namespace kelm::core
