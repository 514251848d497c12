/*
 * Checks reference substitution first on single texts and then on whole YAML trees. The text tests
 * fix what counts as a reference, what a resolver receives and which message a failure carries.
 * The tree tests parse a document, substitute in place and read the same root again, covering
 * paths in errors, scripts, aliases and what remains after a failure. EnvGuard sets or unsets the
 * variables that each test relies on, and a stub resolver takes the place of a real secret lookup.
 */
#include "config/load/config_refs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/load/load_test_support.hpp"
#include "core/yaml_document.hpp"

namespace kelm::config {
namespace {

using load_testing::EnvGuard;

// Fails instead of returning a text, so a case that reaches the resolver by mistake shows up as an
// error naming the body.
Result<std::string> no_secrets(std::string_view body) {
    return fail("unexpected secret " + std::string(body));
}

struct TextCase {
    std::string input;
    std::string expected;
};

// The scan passes over a "$" that starts nothing and goes on behind it. In "${HOME_T $$" the brace
// is never closed, so the first "$" stays, yet the "$$" further on still becomes "$". In
// "$${HOME_T}" the escape uses up both dollar signs, and the "{HOME_T}" left over is plain text.
TEST(SubstituteRefsInText, ReferencesAndLiterals) {
    EnvGuard env{{"KELM_T_A", "alpha"},
                 {"KELM_T_B", "beta"},
                 {"KELM_T_EMPTY", ""},
                 {"KELM_T_NEST", "${KELM_T_B}"},
                 {"HOME_T", "/home/x"}};
    const std::vector<TextCase> cases = {
        {"plain", "plain"},
        {"$$", "$"},
        {"$${HOME_T}", "${HOME_T}"},
        {"${HOME_T}", "/home/x"},
        {"${KELM_T_A}${KELM_T_B}", "alphabeta"},
        {"x-${KELM_T_A}-y", "x-alpha-y"},
        {"${KELM_T_EMPTY}", ""},
        // A replacement is never scanned again.
        {"${KELM_T_NEST}", "${KELM_T_B}"},
        // Not references of this stage: kept as written.
        {"${ HOME_T }", "${ HOME_T }"},
        {"${HOME_T", "${HOME_T"},
        {"${}", "${}"},
        {"${9LIVES}", "${9LIVES}"},
        {"${var:region}", "${var:region}"},
        {"${machine.id}", "${machine.id}"},
        {"price: 5$", "price: 5$"},
        {"a$b", "a$b"},
        {"$", "$"},
        {"${secre:x}", "${secre:x}"},
        {"${HOME_T $$", "${HOME_T $"},
    };
    for (const auto& c : cases) {
        auto out = substitute_refs_in_text(c.input, no_secrets);
        // ASSERT is needed because the next line reads the value, which does not exist after a
        // failure.
        ASSERT_TRUE(out.has_value()) << c.input << " -> " << out.error().chain();
        EXPECT_EQ(*out, c.expected) << c.input;
    }
}

// What holds a reference is what the substitution reads as one.
TEST(HoldsConfigReference, ReadsAsTheSubstitutionDoes) {
    // In "${a${secret:x}" the first "${" runs to the only "}" and its body "a${secret:x" is
    // neither a name nor a secret. The scan then moves on to the second "$", whose body "secret:x"
    // is one, so the answer is true. In "$${secret:x}" the escape takes both dollar signs and no
    // reference is left.
    const struct {
        const char* text;
        bool holds;
    } cases[] = {
        {"plain", false},         {"$$", false},
        {"$${HOME_T}", false},    {"${HOME_T}", true},
        {"x${secret:db}y", true}, {"${ HOME_T }", false},
        {"${HOME_T", false},      {"${9LIVES}", false},
        {"${var:region}", false}, {"${a${secret:x}", true},
        {"k9${Qa7!x", false},     {"$${secret:x}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(holds_config_reference(c.text), c.holds) << c.text;
}

// Blanks around the body are ignored when deciding that it is a secret, but the resolver receives
// them. A resolver that needs the bare name has to trim it itself.
TEST(SubstituteRefsInText, SecretBodyGoesToResolverAsWritten) {
    std::vector<std::string> seen;
    const SecretResolver resolver = [&](std::string_view body) -> Result<std::string> {
        // The body is a view into the text being substituted, so it is copied to outlive the call.
        seen.emplace_back(body);
        return std::string("S");
    };
    // "secret:" alone is long enough to count; the resolver judges it.
    auto out = substitute_refs_in_text("a${secret:db}b${ secret:vault:x#k }c${secret:}", resolver);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "aSbScS");
    EXPECT_EQ(seen, (std::vector<std::string>{"secret:db", " secret:vault:x#k ", "secret:"}));
}

// The message stands alone here, without the key, because a single text has no path; the tree walk
// adds that. A failure returns no partial text either: the "x " before the reference is dropped.
TEST(SubstituteRefsInText, Failures) {
    EnvGuard env{{"KELM_T_UNSET", std::nullopt}};
    auto missing = substitute_refs_in_text("x ${KELM_T_UNSET}", no_secrets);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Environment variable KELM_T_UNSET required but not set");

    auto refused = substitute_refs_in_text(
        "${secret:db}", [](std::string_view) -> Result<std::string> { return fail("no such secret"); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "no such secret");
}

// EXPECT is used because ASSERT returns without a value and so works only in void functions. After
// a parse error the caller goes on with an empty node, and the test is already marked as failed.
YAML::Node parsed(std::string_view text) {
    auto doc = core::parse_yaml_document(text);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
    return doc ? doc->root() : YAML::Node();
}

TEST(SubstituteConfigRefs, WalksValuesButNotKeysOrScripts) {
    EnvGuard env{{"KELM_T_A", "alpha"}};
    YAML::Node root = parsed(R"(
a:
  b: "${KELM_T_A}"
  list: [x, "${KELM_T_A}", {c: "${KELM_T_A}"}]
  "${KELM_T_A}": key stays
  tagged: !custom "${KELM_T_A}"
transform:
  script: "return `${x}`"
  sources:
    m1:
      script_inline: "${KELM_T_A} ${x}"
flows:
  - pipeline_inline: {deep: "${KELM_T_A}"}
)");
    ASSERT_TRUE(substitute_config_refs(root, no_secrets, "").has_value());
    EXPECT_EQ(root["a"]["b"].Scalar(), "alpha");
    EXPECT_EQ(root["a"]["list"][1].Scalar(), "alpha");
    EXPECT_EQ(root["a"]["list"][2]["c"].Scalar(), "alpha");
    // Finding the entry under its key as written proves that the key was not substituted.
    EXPECT_EQ(root["a"]["${KELM_T_A}"].Scalar(), "key stays");
    EXPECT_EQ(root["a"]["tagged"].Scalar(), "alpha");
    // Only the tag "?" of a plain scalar is replaced by "!", so a custom tag survives the new
    // text.
    EXPECT_EQ(root["a"]["tagged"].Tag(), "!custom");
    // "${x}" has the form of a variable name, so a walk into the script would look up `x` in the
    // environment.
    EXPECT_EQ(root["transform"]["script"].Scalar(), "return `${x}`");
    EXPECT_EQ(root["transform"]["sources"]["m1"]["script_inline"].Scalar(), "${KELM_T_A} ${x}");
    // The whole tree below a script key is left out, not just a text directly under it.
    EXPECT_EQ(root["flows"][0]["pipeline_inline"]["deep"].Scalar(), "${KELM_T_A}");
}

// An alias is its anchor's very node: a script's text shared with another
// key is never substituted through that key. Sharing one with no reference
// to replace is fine.
TEST(SubstituteConfigRefs, AScriptsTextSharedThroughAnAliasStaysAsWritten) {
    EnvGuard env{{"KELM_T_A", "alpha"}};
    // The second row puts the other key before the script. It is refused all the same, because the
    // script texts are gathered in a pass of their own before any text is substituted. In the last
    // row "$5" starts no reference, so the text would not change and sharing it is allowed.
    const struct {
        const char* yaml;
        std::vector<std::string> script;  // its path
        std::string text;
        const char* refused_key;  // nullptr: loaded
    } cases[] = {
        {"transform: {script_inline: &s \"return `${KELM_T_A}`\"}\nother: *s\n",
         {"transform", "script_inline"},
         "return `${KELM_T_A}`",
         "other"},
        {"x: &a \"${KELM_T_A}\"\ntransform: {script: *a}\n", {"transform", "script"}, "${KELM_T_A}", "x"},
        {"flows: [{pipeline_inline: &p {deep: \"${KELM_T_A}\"}}]\ncopy: *p\n",
         {"flows", "0", "pipeline_inline", "deep"},
         "${KELM_T_A}",
         "copy.deep"},
        {"m: {script_inline: &s \"${KELM_T_A} + $x\"}\nn: [*s]\n", {"m", "script_inline"}, "${KELM_T_A} + $x", "n[0]"},
        {"transform: {script: &s \"return '$5'\"}\nother: *s\n", {"transform", "script"}, "return '$5'", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        YAML::Node root = parsed(c.yaml);
        const auto done = substitute_config_refs(root, no_secrets, "");
        YAML::Node at = root;
        // reset points the handle at the next node. A plain assignment would write that node into
        // the tree and spoil the document under test.
        for (const auto& step : c.script) at.reset(at.IsSequence() ? at[std::stoul(step)] : at[step]);
        // Checked for refused and accepted rows alike: the script's text has to be unchanged in
        // both.
        EXPECT_EQ(at.Scalar(), c.text);
        if (c.refused_key == nullptr) {
            EXPECT_TRUE(done.has_value()) << done.error().message;
            continue;
        }
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().message.starts_with(fmt::format("config key `{}`: ", c.refused_key)))
            << done.error().message;
    }
}

TEST(SubstituteConfigRefs, ErrorNamesThePathOfTheText) {
    EnvGuard env{{"KELM_T_UNSET", std::nullopt}};
    struct Case {
        std::string yaml;
        std::string start;
        std::string context;
    };
    // A key is joined with "." only when there is a parent path, and an index is added without
    // one. Starting from "", the nested list gives "[0][1]"; starting from "secrets", the key
    // `inner` gives "secrets.inner". A root that is itself a scalar is reported under the start
    // path alone.
    const std::vector<Case> cases = {
        {"adapters:\n  http:\n    sources:\n      - url: \"${KELM_T_UNSET}\"\n", "", "adapters.http.sources[0].url"},
        {"- - x\n  - \"${KELM_T_UNSET}\"\n", "", "[0][1]"},
        {"inner: \"${KELM_T_UNSET}\"\n", "secrets", "secrets.inner"},
        {"\"${KELM_T_UNSET}\"\n", "connector.data_dir", "connector.data_dir"},
    };
    for (const auto& c : cases) {
        YAML::Node root = parsed(c.yaml);
        auto r = substitute_config_refs(root, no_secrets, c.start);
        ASSERT_FALSE(r.has_value()) << c.yaml;
        EXPECT_EQ(r.error().message, "config key `" + c.context + "`");
        // The reason is kept as a separate cause, so a caller can print the key and the reason
        // together or apart.
        EXPECT_EQ(r.error().causes, std::vector<std::string>{"Environment variable KELM_T_UNSET required but not set"});
    }
}

// An alias is its anchor's own node: the walk meets it twice, and the text
// is still replaced once, from what was written.
TEST(SubstituteConfigRefs, AnAliasedTextIsReplacedOnceFromWhatWasWritten) {
    EnvGuard env{{"KELM_T_REF", "${secret:db}"}, {"HOME", "/home/op"}};
    int asked = 0;
    const SecretResolver counting = [&](std::string_view) -> Result<std::string> {
        ++asked;
        return std::string("hunter2");
    };
    // Were a replaced text read again through its alias, "$${HOME}" would become "${HOME}" and
    // then "/home/op". Likewise "${KELM_T_REF}" would become "${secret:db}" and then reach the
    // resolver, which the count of 0 rules out.
    YAML::Node root = parsed("a: &x \"$${HOME}\"\nb: *x\nc: &y \"${KELM_T_REF}\"\nd: *y\n");
    ASSERT_TRUE(substitute_config_refs(root, counting, "").has_value());
    EXPECT_EQ(root["a"].Scalar(), "${HOME}");
    EXPECT_EQ(root["b"].Scalar(), "${HOME}");
    EXPECT_EQ(root["c"].Scalar(), "${secret:db}");
    EXPECT_EQ(root["d"].Scalar(), "${secret:db}");
    EXPECT_EQ(asked, 0);
}

// Each text is collected once whatever the count: a document of many
// references costs them, not their square.
TEST(SubstituteConfigRefs, ManyReferencesAreEachReplacedOnce) {
    // Comparing each text with all earlier ones would take about five billion comparisons for
    // 100,000 items. No time limit is checked here; such a cost would show as a very long run.
    constexpr std::size_t kItems = 100'000;
    std::string text = "list:\n";
    for (std::size_t i = 0; i < kItems; ++i) text += "  - \"$$a\"\n";
    YAML::Node root = parsed(text);
    ASSERT_TRUE(substitute_config_refs(root, no_secrets, "").has_value());
    // ASSERT guards the two index reads that follow.
    ASSERT_EQ(root["list"].size(), kItems);
    EXPECT_EQ(root["list"][0].Scalar(), "$a");
    EXPECT_EQ(root["list"][kItems - 1].Scalar(), "$a");
}

// The map is walked in document order. `a` is collected before `b` fails, and what was collected
// is written even then, while `c` is never reached. A caller that gets an error therefore holds a
// partly substituted tree.
TEST(SubstituteConfigRefs, StopsAtFirstErrorKeepingEarlierTexts) {
    EnvGuard env{{"KELM_T_A", "alpha"}, {"KELM_T_UNSET", std::nullopt}};
    YAML::Node root = parsed("a: \"${KELM_T_A}\"\nb: \"${KELM_T_UNSET}\"\nc: \"${KELM_T_A}\"\n");
    ASSERT_FALSE(substitute_config_refs(root, no_secrets, "").has_value());
    EXPECT_EQ(root["a"].Scalar(), "alpha");
    EXPECT_EQ(root["c"].Scalar(), "${KELM_T_A}");
}

}  // namespace
}  // namespace kelm::config
