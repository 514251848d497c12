/*
 * Checks the cursor over in-memory JSON from the outside: message texts, walking order, sequence
 * ends, variant forms, buffering and error paths. Most tests parse a small document into a local
 * that outlives the source, then drive the source as a record reader would: begin, ask for the
 * next key or element, use up its value, repeat until the end. Where order or repeats matter, the
 * keys are collected and compared as a list.
 */
#include "core/json_value_source.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::core {
namespace {

using nlohmann::json;

TEST(JsonValueSource, InvalidTypeDescribesWhatWasFound) {
    struct Case {
        const char* value;
        const char* message;
    };
    // Parsing gives 5 as an unsigned and -5 as a signed integer, so the two rows cover both
    // integer types. 8000.0 must keep its ".0", which tells a float from an integer in the
    // message.
    const Case cases[] = {
        {"null", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"false", "invalid type: boolean `false`, expected a string"},
        {"5", "invalid type: integer `5`, expected a string"},
        {"-5", "invalid type: integer `-5`, expected a string"},
        {"1.5", "invalid type: floating point `1.5`, expected a string"},
        {"8000.0", "invalid type: floating point `8000.0`, expected a string"},
        {"[1]", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        const json v = json::parse(c.value);
        // A new source for each row, as the failed read uses up the only value.
        JsonValueSource src(v);
        auto r = src.read_string("a string");
        ASSERT_FALSE(r.has_value()) << c.value;
        EXPECT_EQ(r.error().message, c.message);
    }
    // Built from a C string and not parsed, so this is the JSON string x, without quotes of its
    // own.
    const json s = "x";
    JsonValueSource src(s);
    EXPECT_EQ(src.read_bool("a boolean").error().message, "invalid type: string \"x\", expected a boolean");
}

TEST(JsonValueSource, WalksObjectsInKeyOrderAndArraysInOrder) {
    const json v = json::parse(R"({"b":[1,2],"a":null,"B":true})");
    JsonValueSource src(v);
    ASSERT_TRUE(src.begin_map("map"));
    std::vector<std::string> keys;
    // The loop stops at the missing optional, not at an empty key, which would still count as a
    // key.
    while (auto k = src.next_key().value()) {
        keys.push_back(*k);
        if (*k == "b") {
            // The inner loop runs until next_element returns false. That closes the array, and
            // only then can next_key go on with the map.
            ASSERT_TRUE(src.begin_seq("seq"));
            std::vector<double> got;
            while (src.next_element().value()) got.push_back(src.read_number("n")->as_f64());
            EXPECT_EQ(got, (std::vector<double>{1, 2}));
        } else {
            ASSERT_TRUE(src.skip());
        }
    }
    // Byte order puts capitals first: B is 66, a is 97, b is 98, whatever the order in the text.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(JsonValueSource, EndSequenceEarlyNamesTheLength) {
    const json v = json::parse("[1,2,3,4]");
    JsonValueSource src(v);
    ASSERT_TRUE(src.begin_seq("seq"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(src.next_element().value());
        ASSERT_TRUE(src.skip());
    }
    // Three elements were handed out and one is left. The message names the full length, 4, and
    // not the count passed in.
    EXPECT_EQ(src.end_seq_early(3).error().message, "invalid length 4, expected fewer elements in array");

    const json exact = json::parse("[1]");
    JsonValueSource ok(exact);
    ASSERT_TRUE(ok.begin_seq("seq"));
    ASSERT_TRUE(ok.next_element().value());
    ASSERT_TRUE(ok.skip());
    // With nothing left, the early end succeeds although next_element never reported the end.
    EXPECT_TRUE(ok.end_seq_early(1).has_value());
}

TEST(JsonValueSource, VariantForms) {
    {
        const json v = "idle";
        JsonValueSource src(v);
        auto h = src.begin_variant("enum RunState");
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->word, "idle");
        EXPECT_FALSE(h->has_content);
    }
    {
        // A null member still counts as content: has_content says that a member was there, not
        // that its value holds something.
        const json v = json::parse(R"({"alarm":null})");
        JsonValueSource src(v);
        auto h = src.begin_variant("enum RunState");
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->word, "alarm");
        EXPECT_TRUE(h->has_content);
        EXPECT_TRUE(src.read_null("unit").has_value());
        EXPECT_TRUE(src.end_variant().has_value());
    }
    struct Case {
        const char* value;
        const char* message;
    };
    // No members and two members give the same message. The last three rows say "string or map"
    // although the call passes "enum RunState", because begin_variant does not use its argument.
    const Case bad[] = {
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
    };
    for (const auto& c : bad) {
        const json v = json::parse(c.value);
        JsonValueSource src(v);
        EXPECT_EQ(src.begin_variant("enum RunState").error().message, c.message) << c.value;
    }
}

TEST(JsonValueSource, BufferedValueReopensFromTheStart) {
    const json v = json::parse(R"({"k":[1,{"x":2}]})");
    JsonValueSource src(v);
    ASSERT_TRUE(src.begin_map("map"));
    ASSERT_EQ(src.next_key().value(), std::optional<std::string>("k"));
    auto buffered = src.buffer();
    ASSERT_TRUE(buffered.has_value());
    // Opened twice, since reading one opened source to its end must not use up the buffer.
    for (int i = 0; i < 2; ++i) {
        auto again = (*buffered)->open();
        EXPECT_EQ(again->read_json().value(), json::parse(R"([1,{"x":2}])"));
    }
    // Buffering took the value of the only key, so the outer map simply goes on to its end.
    EXPECT_FALSE(src.next_key().value().has_value());
}

TEST(JsonValueSource, OwningAndEntryListSources) {
    // The parsed value is a temporary here, so the source has to keep it; the plain constructor
    // would be left pointing at a destroyed value.
    auto owned = JsonValueSource::owning(json::parse(R"({"a":1})"));
    EXPECT_EQ(owned->read_json().value(), json::parse(R"({"a":1})"));

    // Entries keep their given order and repeats; as a whole value the last wins.
    std::vector<std::pair<std::string, json>> entries{{"z", 1}, {"a", 2}, {"z", 3}};
    // The list is passed by copy, which lets the same entries serve the two sources made further
    // down.
    auto src = JsonValueSource::of_entries(entries);
    ASSERT_TRUE(src->begin_map("map"));
    std::vector<std::string> keys;
    while (auto k = src->next_key().value()) {
        keys.push_back(*k);
        ASSERT_TRUE(src->skip());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "z"}));
    auto whole = JsonValueSource::of_entries(entries);
    EXPECT_EQ(whole->read_json().value(), json::parse(R"({"a":2,"z":3})"));

    // Buffered as a whole, the entries open again in order with repeats.
    auto buffered = JsonValueSource::of_entries(entries)->buffer();
    // The source was a temporary and is gone by now, so what follows shows that the buffer holds
    // entries of its own.
    ASSERT_TRUE(buffered.has_value());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = (*buffered)->open();
        ASSERT_TRUE(again->begin_map("map"));
        std::vector<std::string> walked;
        while (auto k = again->next_key().value()) {
            // Key and value are joined so that a repeated key with the wrong value shows up: the
            // first z must give 1 and the last 3.
            walked.push_back(*k + "=" + again->read_json().value().dump());
        }
        EXPECT_EQ(walked, (std::vector<std::string>{"z=1", "a=2", "z=3"}));
    }
}

TEST(JsonValueSource, ErrorsCarryThePath) {
    const json v = json::parse(R"({"a":[true]})");
    JsonValueSource src(v);
    // Pushing steps does not move the cursor. The path is kept by the caller's pushes and pops
    // alone, so no map or array has to be opened here.
    src.push_key("a");
    src.push_index(0);
    EXPECT_EQ(src.error("bad").with_path(), "a[0]: bad");

    // Steps given up are taken again by the next pushes: what they held
    // before must not show.
    src.pop_path();
    src.pop_path();
    src.push_key("a_much_longer_member_name");
    src.pop_path();
    src.push_index(3);
    src.push_key("b");
    // The index took the place of the long name, and no part of that name may remain. A leading
    // index is written without a dot before it.
    EXPECT_EQ(src.error("bad").with_path(), "[3].b: bad");
    src.pop_path();
    src.pop_path();
    // With no steps left, the message stands alone, without a colon in front.
    EXPECT_EQ(src.error("bad").with_path(), "bad");
}

// The keys come as views of the value's own, in order, and the scratch text
// stays untouched; a source without keys in memory fills the scratch.
TEST(JsonValueSource, KeyViewsAreTheValuesOwnKeys) {
    const json v = json::parse(R"({"beta":1,"alpha":{"inner":2}})");
    JsonValueSource src(v);
    ASSERT_TRUE(src.begin_map("map"));
    std::string scratch = "untouched";
    std::vector<std::string> keys;
    while (auto k = src.next_key_view(scratch).value()) {
        // Comparing addresses and not text proves that the view points at the key inside v and not
        // at a copy.
        EXPECT_EQ(k->data(), v.find(*k).key().data());
        keys.emplace_back(*k);
        ASSERT_TRUE(src.skip());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(scratch, "untouched");

    // Here the keys belong to the list the source keeps, and they come in list order, not sorted
    // as above.
    auto entries = JsonValueSource::of_entries({{"z", 1}, {"a", 2}});
    ASSERT_TRUE(entries->begin_map("map"));
    keys.clear();
    while (auto k = entries->next_key_view(scratch).value()) {
        keys.emplace_back(*k);
        ASSERT_TRUE(entries->skip());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
}

}  // namespace
}  // namespace kelm::core
