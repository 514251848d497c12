#include "flow/model/var_refs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {
namespace {

FlowDoc doc_of(const char* text) {
    auto doc = FlowDoc::from_json_text(text);
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? std::move(*doc) : FlowDoc{};
}

// Settings named in byte order inside a node; script texts skipped, but an
// object under a script key is judged by its own keys.
const char* const kFlow = R"({"nodes":[
  {"id":"n1","type":"http","url":"https://${var:HOST}/${var:HOST}","headers":{"X-Key":"${var:KEY}"},
   "list":["a","${var:A}"],"mode":"${var:}","open":"${var:OPEN","spaced":"${var:a b}","x":"${ var:NO} ${VAR:NO}"},
  {"id":"n2","type":"transform","script":"${var:SKIP}","script_inline":["${var:SKIP}"],
   "pipeline_inline":"${var:SKIP}","opts":{"script":{"inner":"${var:IN}"}}},
  {"id":"c","type":"comment","text":"${var:C}"},
  {"id":"off","type":"http","disabled":true,"url":"${var:OFF}"},
  {"id":"on","type":"http","disabled":false,"url":"${var:HOST}${var:HOST}"}
]})";

TEST(VarRefsIn, CapturesFromTheOpeningToTheFirstClosingBrace) {
    struct Case {
        const char* text;
        std::vector<std::string> groups;
    };
    const std::vector<Case> cases{
        {"${var:NAME} and ${var:NAME}", {"var:NAME", "var:NAME"}},
        {"${var:}", {"var:"}},
        {"${var:a b}", {"var:a b"}},
        {"${var:${var:X}}", {"var:${var:X"}},
        {"${var:A}${var:B", {"var:A"}},
        {"${var:OPEN", {}},
        // Blanks around the reference, as the renderer trims them.
        {"${ var:YES}", {"var:YES"}},
        {"${\tvar:YES }", {"var:YES"}},
        {"${\u00a0var: YES}", {"var: YES"}},
        {"${VAR:NO}", {}},
        {"$var:NO} {var:NO}", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(var_refs_in(c.text), c.groups) << c.text;
}

TEST(CollectValueRefs, TheKeyAboveATextDecidesWhetherItIsSearched) {
    const auto value = nlohmann::json::parse(
        R"({"script":["${var:S1}",{"url":"${var:IN}"}],"headers":{"X":"${var:H}"},"n":5,"list":[["${var:L}"]]})");
    std::vector<std::string> found;
    collect_value_refs(value, "settings", found);
    EXPECT_EQ(found, (std::vector<std::string>{"var:H", "var:L", "var:IN"}));

    // A text standing directly under a script key is skipped; the output is
    // appended to, never cleared.
    collect_value_refs(nlohmann::json("${var:X}"), "script_inline", found);
    collect_value_refs(nlohmann::json("${var:X}"), "url", found);
    EXPECT_EQ(found, (std::vector<std::string>{"var:H", "var:L", "var:IN", "var:X"}));
}

TEST(CollectVarRefs, ValidNamesInByteOrderOnce) {
    const FlowDoc doc = doc_of(R"({"nodes":[
      {"id":"a","type":"http","url":"${var:b}${var:B}${var:b}","bad":"${var:}","x":"${var:_a}"},
      {"id":"z","type":"http","url":"${var:B}"}]})");
    EXPECT_EQ(collect_var_refs(doc.nodes), (std::vector<std::string>{"B", "_a", "b"}));
    EXPECT_EQ(collect_var_refs(doc_of(kFlow).nodes), (std::vector<std::string>{"A", "HOST", "IN", "KEY", "NO"}));
    EXPECT_EQ(collect_var_refs(doc_of(R"({"nodes":[{"id":"a","type":"pass"}]})").nodes), std::vector<std::string>{});
}

TEST(VarRefsByNode, EveryReferenceOfTheSearchedSettings) {
    const std::vector<VarRef> want{
        {"n1", "var:KEY", "KEY"},        {"n1", "var:A", "A"},       {"n1", "var:", std::nullopt},
        {"n1", "var:a b", std::nullopt}, {"n1", "var:HOST", "HOST"}, {"n1", "var:HOST", "HOST"},
        {"n1", "var:NO", "NO"},          {"n2", "var:IN", "IN"},     {"on", "var:HOST", "HOST"},
        {"on", "var:HOST", "HOST"},
    };
    EXPECT_EQ(var_refs_by_node(doc_of(kFlow).nodes), want);
    EXPECT_EQ(var_refs_by_node(doc_of(R"({"nodes":[{"id":"a","type":"pass"}]})").nodes), std::vector<VarRef>{});
}

TEST(CheckFlowVarRefs, MalformedAndUndefinedOncePerNode) {
    const FlowDoc doc = doc_of(kFlow);
    const auto undefined = [](const char* node, const char* name) {
        return FlowIssue::on_node(node, std::string("variable ${var:") + name + "} is not defined in this environment");
    };
    const auto invalid = [](const char* node, const char* text) {
        return FlowIssue::on_node(node,
                                  std::string("'${") + text + "}' is not a valid variable reference (use ${var:NAME})");
    };
    const VarsLookup vars = [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOST" || name == "A") return std::string();  // an empty value is still defined
        return std::nullopt;
    };
    EXPECT_EQ(check_flow_var_refs(doc, vars),
              (std::vector<FlowIssue>{undefined("n1", "KEY"), invalid("n1", "var:"), invalid("n1", "var:a b"),
                                      undefined("n1", "NO"), undefined("n2", "IN")}));
    // Without variables every name is undefined; HOST once for each node.
    EXPECT_EQ(check_flow_var_refs(doc, {}),
              (std::vector<FlowIssue>{undefined("n1", "KEY"), undefined("n1", "A"), invalid("n1", "var:"),
                                      invalid("n1", "var:a b"), undefined("n1", "HOST"), undefined("n1", "NO"),
                                      undefined("n2", "IN"), undefined("on", "HOST")}));
}

// Each reference costs a look-up in what was found, not a scan of it: a
// node naming 50,000 undefined variables took minutes.
TEST(CheckFlowVarRefs, ManyReferencesAreEachFoundOnce) {
    constexpr int kRefs = 50000;
    std::string note;
    for (int i = 0; i < kRefs; ++i) note += "${var:a" + std::to_string(i) + "}${var:a0}";
    const nlohmann::json doc = {{"nodes", {{{"id", "p"}, {"type", "pass"}, {"note", note}}}}};
    const auto issues = check_flow_var_refs(doc_of(doc.dump().c_str()), {});
    ASSERT_EQ(issues.size(), static_cast<std::size_t>(kRefs));
    EXPECT_EQ(issues.front().message, "variable ${var:a0} is not defined in this environment");
    EXPECT_EQ(issues.back().message, "variable ${var:a49999} is not defined in this environment");
}

// A long id's node repeating one undefined reference makes one finding,
// without copying the id once per repeat (120,000 repeats took minutes).
TEST(CheckFlowVarRefs, RepeatsOfALongIdsReferenceMakeOneFinding) {
    const std::string id(1 << 20, 'n');
    std::string note;
    for (int i = 0; i < 100000; ++i) note += "${var:x}";
    // One name spelled many ways is one finding too.
    for (int i = 0; i < 4096; ++i) {
        std::string spacing;
        for (int bit = 0; bit < 12; ++bit) spacing += (i >> bit) & 1 ? "\t" : " ";
        note += "${var:" + spacing + "x}";
    }
    const nlohmann::json doc = {{"nodes", {{{"id", id}, {"type", "pass"}, {"note", note}}}}};
    const auto issues = check_flow_var_refs(doc_of(doc.dump().c_str()), {});
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues.front(), FlowIssue::on_node(id, "variable ${var:x} is not defined in this environment"));
}

// Each finding carries its node's id, which the document holds once: a long
// id and many references in it stop at the findings' bound, with one last
// finding saying so, instead of a copy of the id per reference.
TEST(CheckFlowVarRefs, FindingsOfALongIdStopAtTheirBound) {
    const std::string id(256 * 1024, 'n');
    std::string note;
    for (int i = 0; i < 64; ++i) note += "${var:a" + std::to_string(i) + "}";
    const nlohmann::json doc = {{"nodes", {{{"id", id}, {"type", "pass"}, {"note", note}}}}};
    const auto issues = check_flow_var_refs(doc_of(doc.dump().c_str()), {});
    std::size_t bytes = 0;
    for (const auto& issue : issues) bytes += issue.message.size() + issue.node_id.value_or("").size();
    EXPECT_LE(bytes, kMaxFindingBytes + 1024);
    ASSERT_EQ(issues.size(), 32u);
    EXPECT_EQ(issues.back(), FlowIssue::on_flow("more findings than shown: the list stops at 8 MiB of them"));
    EXPECT_EQ(issues.front(), FlowIssue::on_node(id, "variable ${var:a0} is not defined in this environment"));
}

}  // namespace
}  // namespace kelm::pipeline::model
