/*
 * Checks the readers and the writer of the draft file on literal JSON text, at three levels: a
 * draft or entity map, a list of authors, and the whole file. Accepted input is compared as values
 * and refused input by its exact message, with the position taken off first. The writer is held to
 * one exact text, and files it writes must read back to the same draft. Each test builds its own
 * input, so no order between them matters.
 */
#include "collab/draft_file.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

using core::test_support::without_position;
using nlohmann::json;

TEST(DraftRead, ObjectAndArrayFormsAndLaterDuplicateIdsWin) {
    auto empty = read_draft_json(R"({"nodes":{},"edges":{},"flows":{},"next_order":0,"extra":1})");
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_EQ(*empty, Draft{});

    // The array form gives the members by position: nodes, edges, flows, then next_order, which is
    // the 7.
    auto by_position = read_draft_json("[{},{},{},7]");
    ASSERT_TRUE(by_position.has_value()) << by_position.error().message;
    EXPECT_EQ(by_position->next_order, 7u);

    // The two entries share the id a, so one remains, with order 2 and x 2 from the later text. A
    // repeated member such as nodes is an error instead, as the next test shows.
    auto map = read_entity_map_json(R"({"a":{"order":1,"fields":{"x":1}},"a":{"order":2,"fields":{"x":2}}})");
    ASSERT_TRUE(map.has_value()) << map.error().message;
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at("a"), (Entity{2, json{{"x", 2}}}));

    auto entity_array = read_entity_map_json(R"({"a":[3,{"k":"v"}]})");
    ASSERT_TRUE(entity_array.has_value()) << entity_array.error().message;
    EXPECT_EQ(entity_array->at("a"), (Entity{3, json{{"k", "v"}}}));
}

TEST(DraftRead, FaultsOfDraftEntityAndAuthor) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case drafts[] = {
        {R"({"nodes":{},"edges":{},"flows":{}})", "missing field `next_order`"},
        {R"({"nodes":{},"nodes":{},"edges":{},"flows":{},"next_order":0})", "duplicate field `nodes`"},
        {"[{},{},{}]", "invalid length 3, expected struct Draft with 4 elements"},
        {R"({"nodes":{"a":{"order":-1,"fields":{}}},"edges":{},"flows":{},"next_order":0})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"nodes":{"a":{"fields":{}}},"edges":{},"flows":{},"next_order":0})", "missing field `order`"},
        {R"({"nodes":{"a":{"order":1,"fields":[]}},"edges":{},"flows":{},"next_order":0})",
         "invalid type: sequence, expected a map"},
        {R"({"nodes":{"a":{"order":1,"order":2,"fields":{}}},"edges":{},"flows":{},"next_order":0})",
         "duplicate field `order`"},
        {R"({"nodes":{"a":[1]},"edges":{},"flows":{},"next_order":0})",
         "invalid length 1, expected struct Entity with 2 elements"},
        {"7", "invalid type: integer `7`, expected struct Draft"},
    };
    for (const auto& c : drafts) {
        SCOPED_TRACE(c.text);
        auto d = read_draft_json(c.text);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(without_position(d.error().message), c.message);
        EXPECT_NE(d.error().message.find(" at line 1 column "), std::string::npos);
    }
    // ops is unsigned and refuses -5, while last_ms is signed: the next test reads -5 there. The
    // array form must hold all five members, so a missing email is written as null in it.
    const Case authors[] = {
        {R"([["editor-1",null,3]])", "invalid length 3, expected struct Author with 5 elements"},
        {R"([{"name":"a","ops":-5,"last_seq":1,"last_ms":1}])", "invalid value: integer `-5`, expected u64"},
        {R"([{"name":"a","ops":1,"last_seq":1}])", "missing field `last_ms`"},
        {R"([{"ops":1,"last_seq":1,"last_ms":1}])", "missing field `name`"},
        {R"([{"name":"a","name":"b","ops":1,"last_seq":1,"last_ms":1}])", "duplicate field `name`"},
        {R"([{"name":"a","ops":1,"last_seq":1,"last_ms":1.5}])", "invalid type: floating point `1.5`, expected i64"},
    };
    for (const auto& c : authors) {
        SCOPED_TRACE(c.text);
        auto a = read_authors_json(c.text);
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(without_position(a.error().message), c.message);
    }
}

TEST(DraftRead, AuthorsWithoutEmailWriteBackWithoutIt) {
    // Four ways to write an author: no email, an email of null, the array form, and an object with
    // an unknown member that is skipped.
    auto authors = read_authors_json(
        R"([{"name":"a","ops":1,"last_seq":2,"last_ms":-5},{"name":"b","email":null,"ops":1,"last_seq":2,"last_ms":3},)"
        R"(["editor-1",null,3,17,1767225600000],{"name":"c","email":"c@x","ops":1,"last_seq":1,"last_ms":1,"more":0}])");
    ASSERT_TRUE(authors.has_value()) << authors.error().message;
    ASSERT_EQ(authors->size(), 4u);
    EXPECT_EQ((*authors)[0].last_ms, -5);
    // A null email reads as none and is left out. author_json returns a json object, whose keys
    // come out sorted, so last_ms stands first here, while the file writer puts name first.
    EXPECT_EQ(core::to_json_text(author_json((*authors)[1])), R"({"last_ms":3,"last_seq":2,"name":"b","ops":1})");
    EXPECT_EQ((*authors)[2], (Author{"editor-1", std::nullopt, 3, 17, 1767225600000}));
    EXPECT_EQ((*authors)[3].email, "c@x");
}

TEST(DraftFileForm, WritesMembersInFixedOrderAndReadsBack) {
    File file;
    file.epoch = "00ff00ff00ff00ff";
    file.seq = 347;
    file.base_version = 9;
    file.authors = {Author{"ann", "ann@plant", 2, 340, 100}, Author{"editor-1", std::nullopt, 12, 347, 1767225600000}};
    // put hands out the order numbers from one count across the kinds: main gets 0, a gets 1, and
    // next_order ends at 2. Nodes still come before flows in the text.
    file.draft.put(EntityKind::flows, "main", json{{"name", "Main"}});
    file.draft.put(EntityKind::nodes, "a", json{{"type", "transform"}, {"flow", "main"}, {"y", 80}, {"x", 100}});
    const std::string text = write_draft_file(file);
    EXPECT_EQ(text, R"({"version":1,"epoch":"00ff00ff00ff00ff","seq":347,"base_version":9,"authors":[)"
                    R"({"name":"ann","email":"ann@plant","ops":2,"last_seq":340,"last_ms":100},)"
                    R"({"name":"editor-1","ops":12,"last_seq":347,"last_ms":1767225600000}],)"
                    R"("draft":{"nodes":{"a":{"order":1,"fields":{"flow":"main","type":"transform","x":100,"y":80}}},)"
                    R"("edges":{},"flows":{"main":{"order":0,"fields":{"name":"Main"}}},"next_order":2}})");
    auto back = read_draft_file(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->authors, file.authors);
    EXPECT_EQ(back->draft, file.draft);
    EXPECT_EQ(back->seq, 347u);
}

// A node field as deep as an edit message may carry nests deeper in the file
// than outside JSON may; the file the service wrote reads back all the same.
TEST(DraftFileForm, DeeplyNestedFieldsReadBack) {
    // Five objects enclose the settings value (the file, draft, nodes, a and fields), so 123
    // arrays reach a depth of 128 and 200 reach 205.
    for (const int depth : {1, 123, 200}) {
        json settings = 1;
        // Each pass wraps the value in one more array: depth 2 gives [[1]].
        for (int i = 0; i < depth; ++i) settings = json::array({std::move(settings)});
        File file;
        file.epoch = "e";
        file.draft.put(EntityKind::nodes, "a", json{{"type", "transform"}, {"settings", settings}});
        auto back = read_draft_file(write_draft_file(file));
        ASSERT_TRUE(back.has_value()) << depth << ": " << back.error().message;
        EXPECT_EQ(back->draft, file.draft) << depth;
    }
}

TEST(DraftFileForm, InvalidFiles) {
    const std::string draft = R"("draft":{"nodes":{},"edges":{},"flows":{},"next_order":0})";
    struct Case {
        std::string text;
        const char* message;
    };
    // Apart from the empty text, each case is one fault away from a readable file, so the message
    // can only come from that fault.
    const Case cases[] = {
        {R"({"version":2,"epoch":"e","seq":0,"base_version":0,)" + draft + "}", "unknown draft version"},
        {R"({"version":1,"epoch":"e","seq":0,"base_version":0})", "missing field `draft`"},
        {R"({"version":1,"version":1,"epoch":"e","seq":0,"base_version":0,)" + draft + "}",
         "duplicate field `version`"},
        {R"({"version":1,"epoch":"e","seq":0,"base_version":0,)" + draft + "} x", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = read_draft_file(c.text);
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(without_position(f.error().message), c.message);
    }
    // authors may be missing, unlike draft: the reader then gives an empty list.
    auto no_authors = read_draft_file(R"({"version":1,"epoch":"e","seq":0,"base_version":0,)" + draft + "}");
    ASSERT_TRUE(no_authors.has_value()) << no_authors.error().message;
    EXPECT_TRUE(no_authors->authors.empty());
}

}  // namespace
}  // namespace kelm::collab
