// Reading help entries in both written forms, the errors that name the
// member at fault, the build-fault messages, and the short listing.
#include "api/mcp/docs/help_registry.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp::docs {
namespace {

using nlohmann::json;

// "extra" is no field of HelpEntry, so every successful read of this value also shows that unknown
// members are ignored.
const json kEntry = json::parse(R"({"id": "node.branch", "kind": "node", "title": "Branch", "summary": "Routes.",
    "body": ["## What it does", "", "Routes."], "docs": {"page": "flows", "anchor": "branch"}, "extra": 1})");

// The array form is positional: its elements follow the field order of RecordInfo (id, kind,
// title, summary, body, docs), and the nested docs array does the same with page and anchor.
// Reordering those field lists would break the array case while the object case still passed.
TEST(ReadHelpEntry, ObjectAndArrayForms) {
    const std::vector<std::pair<const char*, json>> forms = {
        {"object", kEntry},
        {"array", json::array({"node.branch", "node", "Branch", "Routes.",
                               json::array({"## What it does", "", "Routes."}), json::array({"flows", "branch"})})},
    };
    for (const auto& [what, value] : forms) {
        auto e = read_help_entry("node.branch", value);
        ASSERT_TRUE(e) << what << ": " << e.error().with_path();
        EXPECT_EQ(e->id, "node.branch") << what;
        EXPECT_EQ(e->kind, "node") << what;
        EXPECT_EQ(e->title, "Branch") << what;
        EXPECT_EQ(e->summary, "Routes.") << what;
        EXPECT_EQ(e->body, (std::vector<std::string>{"## What it does", "", "Routes."})) << what;
        EXPECT_EQ(e->docs.page, "flows") << what;
        EXPECT_EQ(e->docs.anchor, std::optional<std::string>("branch")) << what;
    }
}

TEST(ReadHelpEntry, DocsAnchorIsOptional) {
    // Three ways to give no anchor: the member left out, an explicit null, and an array that stops
    // after the page.
    for (const json& docs :
         {json{{"page", "flows"}}, json{{"page", "flows"}, {"anchor", nullptr}}, json::array({"flows"})}) {
        json v = kEntry;
        v["docs"] = docs;
        auto e = read_help_entry("k", v);
        ASSERT_TRUE(e) << docs.dump() << e.error().with_path();
        EXPECT_EQ(e->docs.page, "flows");
        EXPECT_FALSE(e->docs.anchor) << docs.dump();
    }
}

TEST(ReadHelpEntry, FaultsNameTheMember) {
    struct Case {
        const char* member;
        // A null cannot itself be tested as a value here, because the loop takes it as the order
        // to erase the member.
        json value;  // null: the member left out
    };
    const std::vector<Case> cases = {
        {"id", nullptr},      {"kind", 3},
        {"title", nullptr},   {"summary", json::array()},
        {"body", "one line"}, {"body", json::array({1})},
        {"docs", nullptr},    {"docs", "flows"},
    };
    for (const auto& c : cases) {
        json v = kEntry;
        if (c.value.is_null())
            v.erase(c.member);
        else
            v[c.member] = c.value;
        auto e = read_help_entry("k", v);
        ASSERT_FALSE(e) << c.member << " " << c.value.dump();
        // Only the member's name has to occur in the text, so the reader's wording may change
        // without breaking this.
        EXPECT_NE(e.error().with_path().find(c.member), std::string::npos) << e.error().with_path();
    }
    // A fault one level down: docs is present and is an object, yet the error must name the inner
    // member page.
    json no_page = kEntry;
    no_page["docs"] = json{{"anchor", "a"}};
    auto e = read_help_entry("k", no_page);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().with_path().find("page"), std::string::npos) << e.error().with_path();
    // Five of the six elements, with docs missing. HelpEntry sets array_form_complete and refuses
    // this, while the one-element array for HelpDoc above is accepted.
    EXPECT_FALSE(read_help_entry("k", json::array({"node.branch", "node", "Branch", "Routes.", json::array()})));
}

TEST(BuildHelpRegistry, EntriesComeInIdOrder) {
    json doc = json::object();
    for (const char* id : {"source.x", "apps.a", "node.b"}) {
        json v = kEntry;
        v["id"] = id;
        doc[id] = v;
    }
    // The text is joined by hand because dumping doc would write its keys already sorted, and the
    // test needs them out of order.
    const auto entries = build_help_registry(R"({"source.x":)" + doc["source.x"].dump() + R"(,"apps.a":)" +
                                             doc["apps.a"].dump() + R"(,"node.b":)" + doc["node.b"].dump() + "}");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "apps.a");
    EXPECT_EQ(entries[1].id, "node.b");
    EXPECT_EQ(entries[2].id, "source.x");
}

TEST(BuildHelpRegistryDeathTest, AFaultyBuildAbortsWithItsMessage) {
    // The threadsafe style runs the test binary anew for each death check instead of only forking,
    // so other threads in the process do not disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(build_help_registry("{not json"), "registry.json is valid JSON");
    EXPECT_DEATH(build_help_registry("[]"), "registry.json is valid JSON");
    // The first node.x in the message comes from the map key, and kind is a required member that
    // the entry lacks.
    EXPECT_DEATH(build_help_registry(R"({"node.x": {"id": "node.x"}})"), "help entry node.x: .*kind");
}

TEST(HelpListEntries, FilterIsExact) {
    EXPECT_TRUE(help_list_entries("Source").empty());
    // An empty string is a filter that matches nothing; only an absent kind lists everything.
    EXPECT_TRUE(help_list_entries("").empty());
    const auto all = help_list_entries();
    ASSERT_EQ(all.size(), help_registry().size());
    const json& first = all.front();
    // nlohmann sorts object keys, so the two dumps agree whatever order the members are written
    // in.
    EXPECT_EQ(first.dump(), json({{"id", help_registry().front().id},
                                  {"kind", help_registry().front().kind},
                                  {"summary", help_registry().front().summary},
                                  {"title", help_registry().front().title}})
                                .dump());
    for (const auto& item : help_list_entries("protocol")) EXPECT_EQ(item["kind"], "protocol");
}

}  // namespace
}  // namespace kelm::api::mcp::docs
