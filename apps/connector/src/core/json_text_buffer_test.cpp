#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"

namespace kelm::core {
namespace {

TEST(JsonTextBuffer, ReopensTheValueAndPositionsItsErrors) {
    JsonTextSource source(R"({"a":{"x":1,"x":2},"b":3})");
    ASSERT_TRUE(source.begin_map("struct R"));
    ASSERT_TRUE(source.next_key());
    source.push_key("a");
    auto buffered = source.buffer();
    ASSERT_TRUE(buffered) << buffered.error().message;
    source.pop_path();

    // Each opening starts at the value again; a repeated key keeps its last value.
    for (int round = 0; round < 2; ++round) {
        auto value = (*buffered)->open();
        ASSERT_TRUE(value->begin_map("struct X"));
        auto key = value->next_key();
        ASSERT_TRUE(key && *key);
        EXPECT_EQ(**key, "x");
        auto n = value->read_number("f64");
        ASSERT_TRUE(n);
        EXPECT_EQ(n->u, 2u);
        key = value->next_key();
        ASSERT_TRUE(key);
        EXPECT_FALSE(*key);
    }

    // Errors point where the value ended in the text; paths start at the
    // buffered value (the reader puts the outer path in front).
    auto value = (*buffered)->open();
    auto s = value->read_string("a string");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "invalid type: map, expected a string at line 1 column 18");
    EXPECT_EQ(s.error().path, "");
    value = (*buffered)->open();
    ASSERT_TRUE(value->begin_map("struct X"));
    ASSERT_TRUE(value->next_key());
    value->push_key("x");
    Error e = value->error("bad x");
    EXPECT_EQ(e.message, "bad x at line 1 column 18");
    EXPECT_EQ(e.path, "x");

    // The text reader carries on after the buffered value.
    auto key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "b");
    ASSERT_TRUE(source.skip());
    ASSERT_TRUE(source.next_key());
    EXPECT_TRUE(source.finish());
}

TEST(JsonTextBuffer, MalformedValueFailsWhenBuffered) {
    JsonTextSource source("[1,]");
    auto buffered = source.buffer();
    ASSERT_FALSE(buffered);
    EXPECT_EQ(buffered.error().message, "trailing comma at line 1 column 4");
}

}  // namespace
}  // namespace kelm::core
