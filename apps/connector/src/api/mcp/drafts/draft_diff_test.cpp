// The draft diff: nodes by id and content (numbers by kind), edges by
// endpoints in byte order, id lists capped at 50, tabs plain.
#include "api/mcp/drafts/draft_diff.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp::drafts {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;

// A failed read is recorded and an empty document returned, because a fatal assertion cannot be
// used in a function that returns a value.
FlowDoc doc(const json& value) {
    auto read = FlowDoc::from_json_value(value);
    EXPECT_TRUE(read) << value.dump();
    return read ? std::move(*read) : FlowDoc{};
}

json nodes(std::size_t count, const std::string& prefix) {
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back({{"id", prefix + std::to_string(i)}, {"type", "transform"}});
    return out;
}

// The edge names no port, so its key is a[out]>b.
const json kBase = {{"flows", {{{"id", "main"}, {"name", "Main"}}}},
                    {"nodes",
                     {{{"id", "a"}, {"type", "source"}, {"x", 100}, {"y", 60}, {"flow", "main"}},
                      {{"id", "b"}, {"type", "filter"}, {"x", 300}, {"y", 60}, {"flow", "main"}}}},
                    {"edges", {{{"id", "e1"}, {"from", "a"}, {"to", "b"}}}}};

TEST(DraftDiff, ComparesNodesEdgesAndTabsAsTheSummaryPromises) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        json expected;
    };
    const json empty = json::array();
    // Fills all six fields with empty lists and overwrites the given ones, so each case also
    // proves that nothing else was reported.
    const auto with = [&](json fields) {
        json out{{"edges_added", empty},    {"edges_removed", empty}, {"nodes_added", empty},
                 {"nodes_modified", empty}, {"nodes_removed", empty}, {"tabs_added", empty}};
        for (auto& [k, v] : fields.items()) out[k] = v;
        return out;
    };
    const std::vector<Case> cases = {
        {"identical", [](json&) {}, with(json::object())},
        {"moved node", [](json& d) { d["nodes"][0]["x"] = 140; }, with({{"nodes_modified", {"a"}}})},
        {"integer against float", [](json& d) { d["nodes"][0]["x"] = 100.0; }, with({{"nodes_modified", {"a"}}})},
        {"reordered nodes", [](json& d) { std::swap(d["nodes"][0], d["nodes"][1]); }, with(json::object())},
        {"type changed", [](json& d) { d["nodes"][1]["type"] = "branch"; }, with({{"nodes_modified", {"b"}}})},
        {"node removed, its edge too",
         [](json& d) {
             // Erases by index, which is `b`. The diff does not infer lost edges from a lost node,
             // so the case clears the edge itself to see it listed.
             d["nodes"].erase(1);
             d["edges"] = json::array();
         },
         with({{"nodes_removed", {"b"}}, {"edges_removed", {"a[out]>b"}}})},
        {"edge with a new id only", [](json& d) { d["edges"][0]["id"] = "e9"; }, with(json::object())},
        {"port changed", [](json& d) { d["edges"][0]["from_port"] = "true"; },
         with({{"edges_added", {"a[true]>b"}}, {"edges_removed", {"a[out]>b"}}})},
        {"twin edges collapse, keys sorted by bytes",
         [](json& d) {
             // "Z" (0x5A) sorts before "a" (0x61), so b[out]>Z comes first although its edge is
             // pushed last. e2 and e3 share one key and are listed once.
             d["nodes"].push_back({{"id", "Z"}, {"type", "sink"}});
             d["edges"].push_back({{"id", "e2"}, {"from", "b"}, {"to", "a"}});
             d["edges"].push_back({{"id", "e3"}, {"from", "b"}, {"to", "a"}});
             d["edges"].push_back({{"id", "e4"}, {"from", "b"}, {"to", "Z"}});
         },
         with({{"nodes_added", {"Z"}}, {"edges_added", {"b[out]>Z", "b[out]>a"}}})},
        {"tab added, tab removed listed nowhere",
         [](json& d) {
             // Replaces the whole list, so `main` disappears. The nodes still say `main` in their
             // `flow` field and so do not count as modified.
             d["flows"] = json{{{"id", "line"}, {"name", "Line"}}};
         },
         with({{"tabs_added", {"line"}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json draft = kBase;
        c.change(draft);
        EXPECT_EQ(draft_diff_summary(doc(kBase), doc(draft)), c.expected);
    }
}

TEST(DraftDiff, IdListsAreCappedAtFiftyButTabsAreNot) {
    // The two counts on either side of the cap, where the shape of the answer changes.
    for (const std::size_t count : {50u, 51u}) {
        SCOPED_TRACE(count);
        json draft = kBase;
        for (auto& n : nodes(count, "n")) draft["nodes"].push_back(n);
        const json added = draft_diff_summary(doc(kBase), doc(draft)).at("nodes_added");
        if (count == 50) {
            ASSERT_TRUE(added.is_array());
            EXPECT_EQ(added.size(), 50u);
        } else {
            EXPECT_EQ(added.at("count"), 51);
            ASSERT_EQ(added.at("first").size(), 50u);
            EXPECT_EQ(added.at("first").front(), "n0");
            // The last listed id is n49, so the list keeps the draft's order; in byte order n9
            // would be among the last.
            EXPECT_EQ(added.at("first").back(), "n49");
        }
    }
    json draft = kBase;
    for (int i = 0; i < 60; ++i) draft["flows"].push_back({{"id", "t" + std::to_string(i)}, {"name", "T"}});
    json base = kBase;
    // Without its own tabs the base can hide none of the draft's 61, which is enough to pass the
    // cap of 50.
    base.erase("flows");
    const json tabs = draft_diff_summary(doc(base), doc(draft)).at("tabs_added");
    ASSERT_TRUE(tabs.is_array());
    EXPECT_EQ(tabs.size(), 61u);  // "main" too: the base has no tabs
}

}  // namespace
}  // namespace kelm::api::mcp::drafts
