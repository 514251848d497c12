/*
 * Checks how posting nodes are picked out of a flow, how the references in their modes are
 * rendered, and which nodes a variable change would turn live. Flows are parsed from inline JSON
 * and the results compared with exact expected values. The change tests join all the steps: a
 * mode's references are expanded with the current and the proposed value, and a node counts only
 * when the text goes from not live to live. They read the current values from a variables store on
 * a temporary directory, or from none.
 */
#include "finance/posting_nodes.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/vars/vars_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::finance {
namespace {

using pipeline::model::FlowDoc;
using release::vars::VarsStore;

// A parse failure is recorded without ending the test, since a fatal assertion cannot be used in a
// function that returns a value; the test then goes on with an empty flow.
FlowDoc doc_of(std::string_view text) {
    auto doc = FlowDoc::from_json_text(text);
    EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error().message);
    return doc ? std::move(*doc) : FlowDoc{};
}

std::vector<std::string> ids(const std::vector<NodeRef>& refs) {
    std::vector<std::string> out;
    for (const auto& ref : refs) out.push_back(ref.id);
    return out;
}

// The closure owns the map, so the lookup stays valid after the caller's argument is gone. An
// unknown name gives nullopt, which is distinct from a variable set to empty text.
VarLookup lookup_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(PostingNodes, OnlyEnabledHttpAndSoapNodesOnEnabledTabs) {
    const FlowDoc flow = doc_of(
        R"({"flows":[{"id":"on","name":"On"},{"id":"off","name":"Off","disabled":true}],"nodes":[)"
        R"({"id":"first_tab","type":"http","mode":" ${var:B} ${var:A}${var:B} "},)"
        R"({"id":"caps","type":"HTTP"},{"id":"soapy","type":"Soap"},{"id":"filter","type":"filter"},)"
        R"({"id":"self_off","type":"soap","disabled":true},{"id":"self_on","type":"soap","disabled":"yes","mode":"  "},)"
        R"({"id":"tab_off","type":"http","flow":"off"},)"
        R"({"id":"no_tab","type":"http","flow":"gone","label":"Post","mode":"${ var:A}${var:bad name}"}]})");
    // Three of the eight nodes remain. Types match by exact case, so "HTTP" and "Soap" drop out,
    // while a `disabled` that is the text "yes" does not disable a node and a `flow` naming no tab
    // does not exclude one.
    const std::vector<PostingNode> nodes = posting_nodes(flow);
    ASSERT_EQ(nodes.size(), 3u);
    // The mode is trimmed at its ends only, and its variable names come out sorted and without
    // repeats: B, A, B gives A, B.
    EXPECT_EQ(nodes[0],
              (PostingNode{"first_tab", std::nullopt, std::nullopt, "http", "${var:B} ${var:A}${var:B}", {"A", "B"}}));
    // A mode of blanks alone counts as no mode.
    EXPECT_EQ(nodes[1], (PostingNode{"self_on", std::nullopt, std::nullopt, "soap", std::nullopt, {}}));
    // A blank before "var:" is read as the renderer reads it; a name that is
    // no id is none.
    EXPECT_EQ(nodes[2], (PostingNode{"no_tab", "Post", "gone", "http", "${ var:A}${var:bad name}", {"A"}}));

    // The first tab decides for a node without `flow`.
    const FlowDoc first_off = doc_of(R"({"flows":[{"id":"t","disabled":true}],"nodes":[{"id":"n","type":"http"}]})");
    EXPECT_TRUE(posting_nodes(first_off).empty());
}

TEST(ExpandModeRefs, RendersVariablesAndTheEnvironment) {
    ::setenv("KELM_TEST_MODE_WORD", "ve", 1);
    ::unsetenv("KELM_TEST_MODE_UNSET");
    // NEST holds a reference itself: its value is inserted as it stands and not expanded again, so
    // the result is the text "${var:A}" and not "li". An unclosed "${" is likewise kept literally.
    const VarLookup vars = lookup_of({{"A", "li"}, {"B", "ve"}, {"NEST", "${var:A}"}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"${var:A}${var:B}", "live"},
        {"${ var:A }-${var: B}", "li-ve"},
        {"${var:MISSING}x", "x"},
        {"li${KELM_TEST_MODE_WORD}", "live"},
        {"li${ KELM_TEST_MODE_WORD }", "live"},
        {"[${KELM_TEST_MODE_UNSET}]", "[]"},
        // An invalid name falls to the environment, which has none of it.
        {"[${var:9x}]", "[]"},
        {"a ${var:A", "a ${var:A"},
        {"${var:A} ${", "li ${"},
        {"${var:NEST}", "${var:A}"},
        {"plain", "plain"},
    };
    for (const auto& [text, rendered] : cases) EXPECT_EQ(expand_mode_refs(text, vars), rendered) << text;
}

TEST(RendersLive, TrimmedAnyCase) {
    for (const char* yes : {"live", "LIVE", " Live \t"}) EXPECT_TRUE(renders_live(yes)) << yes;
    for (const char* no : {"lives", "", "l ive", "read_only"}) EXPECT_FALSE(renders_live(no)) << no;
}

// A variables store on a real directory: the configuration's map and
// vars.json.
class GoLiveChanges : public ::testing::Test {
protected:
    // Each call writes the same vars.json in the fixture's directory, so a test works with one
    // store at a time. The file is written before the store is constructed on that directory.
    std::shared_ptr<VarsStore> store(release::vars::VarMap config, release::vars::VarMap file) {
        // Written as a hand edit: the store refuses to shadow a configured
        // name itself.
        secrets::testing::write_file(dir_ / "vars.json", release::vars::vars_file_text(file));
        return std::make_shared<VarsStore>(dir_.path(), std::move(config));
    }
    secrets::testing::TempDir dir_;
    // Shared by the table below. `literal` is live whatever the variables hold and `none` has no
    // mode, so neither may appear in a result.
    const FlowDoc flow_ =
        doc_of(R"({"nodes":[{"id":"post","type":"http","label":"ERP","flow":"f","mode":"${var:POST_MODE}"},)"
               R"({"id":"joined","type":"http","mode":"${var:A}${var:B}"},)"
               R"({"id":"literal","type":"http","mode":"live"},{"id":"none","type":"http"},)"
               // Blanks around the reference: the renderer reads POST_MODE there too.
               R"({"id":"blank_ref","type":"http","mode":"${ var:POST_MODE}"}]})");
};

TEST_F(GoLiveChanges, ListsTheNodesAChangeWouldSwitchToLive) {
    struct Case {
        std::string name;
        release::vars::VarMap config;
        release::vars::VarMap file;
        std::string var;
        std::optional<std::string> proposed;
        std::vector<std::string> expected;
    };
    // A value in the file wins over the configured one, so a proposal of nullopt, which removes
    // the file's entry, can itself switch nodes: read_only gives way to the configured live. For
    // `joined`, A going from "x" to "li" with B at "ve" turns "xve" into "live"; without B the
    // result is just "li".
    const std::vector<Case> cases = {
        {"read_only to live", {}, {{"POST_MODE", "read_only"}}, "POST_MODE", "live", {"post", "blank_ref"}},
        {"to Live with blanks", {}, {{"POST_MODE", "read_only"}}, "POST_MODE", " Live ", {"post", "blank_ref"}},
        {"to sandbox_only", {}, {{"POST_MODE", "read_only"}}, "POST_MODE", "sandbox_only", {}},
        {"live already", {}, {{"POST_MODE", "live"}}, "POST_MODE", "live", {}},
        {"unset to live", {}, {}, "POST_MODE", "live", {"post", "blank_ref"}},
        {"removal uncovers a configured live",
         {{"POST_MODE", "live"}},
         {{"POST_MODE", "read_only"}},
         "POST_MODE",
         std::nullopt,
         {"post", "blank_ref"}},
        {"removal without a configured value", {}, {{"POST_MODE", "read_only"}}, "POST_MODE", std::nullopt, {}},
        {"A judged with B's current value", {}, {{"A", "x"}, {"B", "ve"}}, "A", "li", {"joined"}},
        {"A alone without B", {}, {{"A", "x"}}, "A", "li", {}},
        {"a variable no mode reads", {}, {{"OTHER", "x"}}, "OTHER", "live", {}},
    };
    for (const Case& c : cases) {
        auto vars = store(c.config, c.file);
        // The result is compared in order, so nodes must come back in the order the flow lists
        // them.
        const auto refs = golive_changes_needed(flow_, vars.get(), c.var, c.proposed);
        EXPECT_EQ(ids(refs), c.expected) << c.name;
    }
}

TEST_F(GoLiveChanges, ANodeReadingTheNameTwiceIsListedOnceAndNoStoreKnowsNoValues) {
    const FlowDoc flow = doc_of(R"({"nodes":[{"id":"n","type":"soap","mode":"${var:M}${var:N}${var:M}"}]})");
    auto vars = store({}, {{"M", "x"}, {"N", "live"}});
    // An empty proposal is a value too: "xlivex" becomes "live" once both places of M are empty.
    EXPECT_EQ(ids(golive_changes_needed(flow, vars.get(), "M", "")), std::vector<std::string>{"n"});
    // Without a store the other variables render as empty, so N alone yields "live".
    EXPECT_EQ(ids(golive_changes_needed(flow, nullptr, "N", "live")), std::vector<std::string>{"n"});
    // Both places of M take the proposal, giving "livelive", which is not live.
    EXPECT_EQ(ids(golive_changes_needed(flow, nullptr, "M", "live")), std::vector<std::string>{});
}

TEST(NodeRefsToJson, LabelAndFlowNullWhenAbsent) {
    // The dumped text has its keys in alphabetical order, because nlohmann's default object type
    // is a sorted map.
    EXPECT_EQ(node_refs_to_json({{"a", "ERP", "f1"}, {"b", std::nullopt, std::nullopt}}).dump(),
              R"([{"flow":"f1","id":"a","label":"ERP"},{"flow":null,"id":"b","label":null}])");
    EXPECT_EQ(node_refs_to_json({}).dump(), "[]");
}

}  // namespace
}  // namespace kelm::finance
