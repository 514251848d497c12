/*
 * Exercises validate_package against one sound payload that each test damages in its own way. A
 * table covers the first stage and compares the complete, ordered problem list, so both wording
 * and order are pinned. Separate tests cover the error for a newer requirement and the call test,
 * whose texts come from the flow checks and are matched only in part. Small builders make nodes,
 * edges and sub-flows, and invalid() turns the result into a list that can be compared.
 */
#include "package_tools/package_checks.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "packages/package_file_records.hpp"

namespace kelm::package_tools {
namespace {

using core::test_support::yaml_value;
using nlohmann::json;
using packages::PackageErrorKind;
using packages::Payload;
using Lines = std::vector<std::string>;

// The running version lies above the 2.0.0 that sound() requires and below the 3.0.0 that tests
// use for an unmet requirement.
const packages::Semver kRunning = packages::parse_semver("2.2.0").value();

// Sound: one item of every kind.
Payload sound() {
    // It holds five items, one per kind, and the cases on the item limit count on that number. It
    // must stay free of problems, as a fault here would turn up in nearly all cases at once.
    return yaml_value<Payload>(R"(
manifest: {name: com.example.pack, version: 1.0.0, title: Pack, description: Things., author: Me, license: MIT, requires: 2.0.0}
contents:
  subflows:
    - id: enrich
      title: Enrich
      nodes:
        - {id: in, type: subflow_in}
        - {id: m, type: map}
        - {id: out, type: subflow_out}
      edges:
        - {from: in, to: m}
        - {from: m, to: out}
  openapi:
    - id: orders
      spec: {openapi: 3.0.0, info: {title: Orders, version: '1'}, paths: {}}
  examples:
    - id: demo
      title: Demo
      audience: plant
      purpose: Shows things.
      description: Nothing runs.
      runs: {mode: ready, note: Runs as is.}
      flow: {nodes: [], edges: []}
  apps:
    - {id: orders}
  events:
    - {name: order.placed, description: An order., owner: sales, schema: {type: object}}
)");
}

json node(std::string id, std::string type) {
    return json{{"id", std::move(id)}, {"type", std::move(type)}};
}

json edge(std::string from, std::string to) {
    return json{{"from", std::move(from)}, {"to", std::move(to)}};
}

packages::Subflow subflow(std::string id, std::vector<json> nodes, std::vector<json> edges = {}) {
    // The fixed title "T" satisfies the title check, so a case fails only for what it sets up
    // itself.
    return packages::Subflow{std::move(id), "T", "", std::move(nodes), std::move(edges)};
}

// A minimal sound sub-flow with one extra node in the middle.
packages::Subflow passing(std::string id, json middle = node("m", "map")) {
    // The id is copied out first, because `middle` is moved into the node list in the next
    // statement while the edges still need its id.
    const std::string m = middle["id"].get<std::string>();
    return subflow(std::move(id), {node("in", "subflow_in"), std::move(middle), node("out", "subflow_out")},
                   {edge("in", m), edge(m, "out")});
}

// No error becomes an empty list, which is how a case states that the payload is sound. An error
// of another kind fails the test here and shows its text, but the comparison still runs.
Lines invalid(const std::optional<packages::PackageError>& error) {
    if (!error) return {};
    EXPECT_EQ(error->kind(), PackageErrorKind::invalid) << error->text();
    return error->items();
}

// The fixed tail of the name problem, without the quoted name. Changing the wording in
// validate_package means changing it here too.
const std::string kNameRule = "must be reverse-DNS like com.example.pack (lower-case a-z, 0-9, '-', dots)";
// Used for sub-flow, openapi and example ids, which share one rule; app ids have a text of their
// own.
const std::string kSubflowIdRule =
    "must be 1-64 characters of a-z, 0-9, '-' or '_' and start with a letter or digit";

TEST(ValidatePackage, EdgeCases) {
    // `edit` changes a fresh sound payload in place, and `problems` is the whole expected list in
    // order, empty when the edit must be accepted.
    struct Case {
        const char* name;
        std::function<void(Payload&)> edit;
        Lines problems;
    };
    // Exactly at the limit for a title. The lambdas below capture it by reference, which works
    // because it outlives the loop that runs them.
    const std::string title120(120, 't');
    const std::vector<Case> cases = {
        {"sound", [](Payload&) {}, {}},
        {"name of one part", [](Payload& p) { p.manifest.name = "pack"; }, {"name 'pack' " + kNameRule}},
        {"empty part", [](Payload& p) { p.manifest.name = "com..pack"; }, {"name 'com..pack' " + kNameRule}},
        {"leading dot", [](Payload& p) { p.manifest.name = ".com.pack"; }, {"name '.com.pack' " + kNameRule}},
        {"trailing dot", [](Payload& p) { p.manifest.name = "com.pack."; }, {"name 'com.pack.' " + kNameRule}},
        {"upper case", [](Payload& p) { p.manifest.name = "com.Pack"; }, {"name 'com.Pack' " + kNameRule}},
        {"81 bytes", [](Payload& p) { p.manifest.name = "a." + std::string(79, 'b'); },
         {"name 'a." + std::string(79, 'b') + "' " + kNameRule}},
        {"digits and dashes", [](Payload& p) { p.manifest.name = "1.2-x"; }, {}},
        {"version", [](Payload& p) { p.manifest.version = "one"; },
         {"version: 'one' is not a version like 1.2.3"}},
        {"blank title", [](Payload& p) { p.manifest.title = "   "; }, {"title is required"}},
        {"title of 120", [&](Payload& p) { p.manifest.title = title120; }, {}},
        {"title of 121", [&](Payload& p) { p.manifest.title = title120 + "t"; },
         {"title is longer than 120 characters"}},
        {"title of 120 and a space", [&](Payload& p) { p.manifest.title = title120 + " "; },
         {"title is longer than 120 characters"}},
        {"characters, not bytes", [](Payload& p) {
             // 60 characters of two bytes each make 120 bytes. The limit for a license is 60, so
             // this passes only if characters are counted.
             std::string umlauts;
             for (int i = 0; i < 60; ++i) umlauts += "\xC3\xA4";
             p.manifest.license = umlauts;
         },
         {}},
        {"every text field", [](Payload& p) {
             // One blank text and two that are one character over their limits of 120 and 60. The
             // problems follow the order in which the fields are checked, not their severity.
             p.manifest.description = "";
             p.manifest.author = std::string(121, 'a');
             p.manifest.license = std::string(61, 'l');
         },
         {"description is required", "author is longer than 120 characters", "license is longer than 60 characters"}},
        {"homepage http://", [](Payload& p) { p.manifest.homepage = "http://"; }, {}},
        {"homepage upper-case scheme", [](Payload& p) { p.manifest.homepage = "HTTPS://x"; },
         {"homepage must be an http(s) URL"}},
        {"homepage ftp", [](Payload& p) { p.manifest.homepage = "ftp://x"; }, {"homepage must be an http(s) URL"}},
        {"homepage single slash", [](Payload& p) { p.manifest.homepage = "https:/x"; },
         {"homepage must be an http(s) URL"}},
        {"requires unreadable, checks go on", [](Payload& p) {
             // The second app repeats the id "orders" from sound(). Its duplicate text proves that
             // the contents are still checked after an unreadable requirement.
             p.manifest.requires_version = "abc";
             p.contents.apps.push_back(json{{"id", "orders"}});
         },
         {"requires: 'abc' is not a version like 1.2.3", "duplicate app id 'orders'"}},
        {"requires newer with a name problem", [](Payload& p) {
             // The contents are emptied too, yet no problem about them is expected: the unmet
             // requirement ends the run before they are counted, and the name problem decides the
             // kind of error.
             p.manifest.requires_version = "3.0.0";
             p.manifest.name = "Com.pack";
             p.contents = {};
         },
         {"name 'Com.pack' " + kNameRule}},
        {"no contents", [](Payload& p) { p.contents = {}; }, {"the package has no contents"}},
        {"200 items", [](Payload& p) {
             // Without apps, four items remain: a sub-flow, a spec, an example and an event type.
             // With 196 apps that makes 200, the most allowed.
             p.contents.apps.clear();
             for (int i = 0; i < 196; ++i) p.contents.apps.push_back(json{{"id", "a" + std::to_string(i)}});
         },
         {}},
        {"201 items", [](Payload& p) {
             // One more than the case above: 4 and 197 make 201. The ids a0 to a196 are valid and
             // distinct, so the number is the only problem.
             p.contents.apps.clear();
             for (int i = 0; i < 197; ++i) p.contents.apps.push_back(json{{"id", "a" + std::to_string(i)}});
         },
         {"the package has 201 items; at most 200"}},
        {"sub-flow ids a, a, A", [](Payload& p) {
             // The second "a" is the duplicate. "A" breaks the id rule and is reported for that
             // alone, as ids are compared with case and refused ones are not remembered.
             p.contents.subflows = {passing("a"), passing("a"), passing("A")};
         },
         {"duplicate subflow id 'a'", "subflow id 'A' " + kSubflowIdRule}},
        {"openapi ids", [](Payload& p) {
             // push_back of an element of the same vector is allowed even when the vector has to
             // grow. The repeated spec adds no problem when indexed again, so only the ids are
             // reported.
             p.contents.openapi.push_back(p.contents.openapi[0]);
             p.contents.openapi.push_back(p.contents.openapi[0]);
             p.contents.openapi.back().id = "_x";
         },
         {"duplicate openapi id 'orders'", "openapi id '_x' " + kSubflowIdRule}},
        {"two inputs, no output", [](Payload& p) {
             // Both node ids are good, so the counts 2 and 0 and the unknown end "z" are the only
             // faults. The count is reported before the edges.
             p.contents.subflows = {subflow("s", {node("a", "subflow_in"), node("b", "subflow_in")}, {edge("a", "z")})};
         },
         {"subflow 's': needs exactly one `subflow_in` and one `subflow_out` (has 2 and 0)",
          "subflow 's': an edge refers to unknown node 'z'"}},
        {"node ids and types", [](Payload& p) {
             // Gathers many node faults in one sub-flow. The count of inputs and outputs is still
             // 1 and 1, because the second "in" is a map. The id "a#b" is refused, so both edges
             // that name it are reported too, and the node without a type is skipped as
             // unreadable.
             p.contents.subflows = {subflow("s",
                                            {node("in", "subflow_in"), node("a#b", "map"), node("x::y", "map"),
                                             node("in", "map"), node("w", "webhook"), node("l", "link_out"),
                                             node("c", "subflow"), json{{"id", "nt"}}, node("out", "subflow_out")},
                                            {edge("in", "a#b"), edge("a#b", "out")})};
             // Set last but expected first, since the title is checked before the nodes.
             p.contents.subflows[0].title = " ";
         },
         {"subflow 's': title is required",
          "subflow 's': node id 'a#b' must be non-empty and contain neither '::' nor '#'",
          "subflow 's': node id 'x::y' must be non-empty and contain neither '::' nor '#'",
          "subflow 's': duplicate node id 'in'", "subflow 's': node 'w' has unknown type 'webhook'",
          "subflow 's': node 'l' is a `link_out`: a sub-flow cannot contain entry or link nodes",
          "subflow 's': call node 'c' needs `calls`", "subflow 's': a node is malformed: missing field `type`",
          "subflow 's': an edge refers to unknown node 'a#b'", "subflow 's': an edge refers to unknown node 'a#b'"}},
        {"openapi 2.0", [](Payload& p) { p.contents.openapi[0].spec["openapi"] = "2.0"; },
         {"openapi 'orders': `spec.openapi` must be a 3.x version string"}},
        {"openapi 3", [](Payload& p) { p.contents.openapi[0].spec["openapi"] = "3"; },
         {"openapi 'orders': `spec.openapi` must be a 3.x version string"}},
        {"openapi 3.1.0", [](Payload& p) { p.contents.openapi[0].spec["openapi"] = "3.1.0"; }, {}},
        {"app ids", [](Payload& p) {
             // In order: one character over the limit of 48, an upper-case letter, no `id`, a
             // number as `id`, a bare string in place of an object, and a valid id given twice.
             // The middle three share one text, so it is expected three times.
             p.contents.apps = {json{{"id", std::string(49, 'a')}}, json{{"id", "Orders"}}, json{{"name", "x"}},
                                json{{"id", 4}}, json("x"), json{{"id", "ok"}}, json{{"id", "ok"}}};
         },
         {"app id '" + std::string(49, 'a') + "' is not valid (a-z, 0-9, '-')", "app id 'Orders' is not valid (a-z, 0-9, '-')",
          "an app definition has no `id`", "an app definition has no `id`", "an app definition has no `id`",
          "duplicate app id 'ok'"}},
        {"event types", [](Payload& p) {
             // A plain repeat of the first event type, then one that cannot be read. For the
             // latter, only the absence of `description` is expected in the text, although `owner`
             // and `schema` are absent as well.
             p.contents.events.push_back(p.contents.events[0]);
             p.contents.events.push_back(json{{"name", "x"}});
         },
         {"duplicate event type 'order.placed'",
          "event type: missing field `description`"}},
        {"example ids", [](Payload& p) {
             // Three examples in all: the original, an exact copy that counts as a duplicate, and
             // a copy whose id breaks the rule because of its upper-case letter.
             p.contents.examples.push_back(p.contents.examples[0]);
             p.contents.examples.push_back(p.contents.examples[0]);
             p.contents.examples.back()["id"] = "Demo";
         },
         {"duplicate example id 'demo'", "example id 'Demo' " + kSubflowIdRule}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one edit cannot leak into the next; the trace above names
        // the case when a comparison fails.
        Payload payload = sound();
        c.edit(payload);
        EXPECT_EQ(invalid(validate_package(payload, kRunning)), c.problems);
    }
}

TEST(ValidatePackage, ANewerRequirementAloneIsTheRequiresError) {
    Payload payload = sound();
    // The blanks and the `>=` must be accepted, and the error text must show the bare version
    // 3.0.0.
    payload.manifest.requires_version = " >= 3.0.0 ";
    // Empty contents would be a problem by themselves. Getting the requirement error instead shows
    // that the requirement is judged first.
    payload.contents = {};
    const auto error = validate_package(payload, kRunning);
    // Ends the test when there is no error, as the lines below dereference it.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PackageErrorKind::requires_newer);
    EXPECT_EQ(error->text(), "the package needs kelm-loom 3.0.0 or newer; this is 2.2.0");
}

TEST(ValidatePackage, TheCallTestReportsTheFlowChecksSortedAndOnce) {
    Payload payload = sound();
    // node() sets only `id` and `type`, so call nodes, which also need `calls`, are built here.
    auto calls = [](std::string id, std::string target) {
        return json{{"id", std::move(id)}, {"type", "subflow"}, {"calls", std::move(target)}};
    };
    // Each of these passes the first stage, so the problems can only come from the call test. zeta
    // calls the same absent target twice, alpha has no edge between input and output, and fine is
    // at fault only through alpha. zeta stands before alpha, so package order differs from sorted
    // order.
    payload.contents.subflows = {
        subflow("zeta", {node("in", "subflow_in"), calls("c1", "missing"), calls("c2", "missing"),
                         node("out", "subflow_out")},
                {edge("in", "c1"), edge("c1", "c2"), edge("c2", "out")}),
        subflow("alpha", {node("in", "subflow_in"), node("out", "subflow_out")}),
        passing("fine", calls("t", "alpha")),
    };
    const auto problems = invalid(validate_package(payload, kRunning));
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(std::is_sorted(problems.begin(), problems.end()));
    // Relies on the sorted order checked above: equal texts would be neighbours, so no equal
    // neighbours means no duplicates at all.
    EXPECT_EQ(std::adjacent_find(problems.begin(), problems.end()), problems.end());
    for (const auto& problem : problems) SCOPED_TRACE(problem);
    // The prefix selects the sub-flow that was called; the rest of the text belongs to the flow
    // checks, so only a fragment of it is looked for.
    auto has = [&](std::string_view prefix, std::string_view part) {
        return std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
            return p.starts_with(prefix) && p.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("subflow 'zeta': ", "missing")) << ::testing::PrintToString(problems);
    EXPECT_TRUE(has("subflow 'alpha': ", "not reachable")) << ::testing::PrintToString(problems);
    // fine calls alpha, so alpha's fault shows under fine too.
    EXPECT_TRUE(has("subflow 'fine': ", "not reachable")) << ::testing::PrintToString(problems);
}

TEST(ValidatePackage, SiblingCallsThatNestTooDeepFail) {
    Payload payload = sound();
    payload.contents.subflows.clear();
    // Builds a chain of twelve: s0 calls s1 and so on up to s11, which holds a plain map and ends
    // the chain. Each sub-flow is well formed by itself, so the depth can only show once the calls
    // are expanded.
    for (int i = 0; i < 12; ++i) {
        const std::string next = "s" + std::to_string(i + 1);
        payload.contents.subflows.push_back(i == 11 ? passing("s11")
                                                    : passing("s" + std::to_string(i),
                                                              json{{"id", "c"}, {"type", "subflow"}, {"calls", next}}));
    }
    const auto problems = invalid(validate_package(payload, kRunning));
    // Must be fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.front().find("nest deeper"), std::string::npos) << ::testing::PrintToString(problems);
}

}  // namespace
}  // namespace kelm::package_tools
