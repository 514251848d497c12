/*
 * Pins the exact text write_draft_member gives when it adds a draft to an object that already has
 * a member. Both tests compare whole strings, so a change in member order, sorting or spacing
 * shows up as a failure.
 */
#include "collab/draft.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;

// The draft file's object with one member before the draft.
std::string draft_file_text(const Draft& draft) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("version");
    // Any number does here, as nothing reads the text back; the member is there so that the comma
    // before draft is tested too.
    w.u64(7);
    write_draft_member(w, draft);
    w.end_object();
    return out;
}

TEST(DraftMember, EmptyDraftKeepsItsThreeMapsAndNextOrder) {
    EXPECT_EQ(draft_file_text(Draft{}), R"({"version":7,"draft":{"nodes":{},"edges":{},"flows":{},"next_order":0}})");
}

TEST(DraftMember, EntriesInIdOrderFieldsInNameOrderMembersInDeclaredOrder) {
    Draft draft;
    // Set by hand, as the entries below are not added with put. It is written as it stands.
    draft.next_order = 12;
    // Ids sort by bytes ("B" before "a"), whatever the order numbers say.
    draft.nodes["a"] =
        Entity{1, json::object({{"kind", "filter"}, {"config", {{"z", 1}, {"b", {{"y", 2}, {"x", 3}}}}}})};
    draft.nodes["B"] = Entity{9, json::object({{"name", "first by bytes"}})};
    draft.edges["e1"] = Entity{3, json::object({{"to", "a"}, {"from", "B"}})};
    draft.flows["main"] = Entity{0, json::object()};
    EXPECT_EQ(draft_file_text(draft),
              R"({"version":7,"draft":{"nodes":{"B":{"order":9,"fields":{"name":"first by bytes"}},)"
              R"("a":{"order":1,"fields":{"config":{"b":{"x":3,"y":2},"z":1},"kind":"filter"}}},)"
              R"("edges":{"e1":{"order":3,"fields":{"from":"B","to":"a"}}},)"
              R"("flows":{"main":{"order":0,"fields":{}}},"next_order":12}})");
}

}  // namespace
}  // namespace kelm::collab
