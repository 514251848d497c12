/*
 * Pins the exact text pretty_json_file writes and the stems safe_file_stem gives, including the
 * inputs each refuses.
 */
#include "release/layout/layout_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::release::layout {
namespace {

using nlohmann::json;

TEST(PrettyJsonFile, SortedKeysTwoSpacesEmptyContainersOnTheKeyLineOneFinalLf) {
    const json value = json::parse(R"({"b":{"z":[],"a":{}},"a":[1,2.5,1.0,-3],"é":"ü\t\"\\\u0001/"})");
    auto bytes = pretty_json_file(value);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes,
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    1.0,\n"
              "    -3\n"
              "  ],\n"
              "  \"b\": {\n"
              "    \"a\": {},\n"
              "    \"z\": []\n"
              "  },\n"
              "  \"\xC3\xA9\": \"\xC3\xBC\\t\\\"\\\\\\u0001/\"\n"
              "}\n");
    EXPECT_EQ(*pretty_json_file(json::object()), "{}\n");
}

TEST(PrettyJsonFile, TextThatIsNoUtf8IsRefused) {
    // The byte 0xFF cannot occur in valid UTF-8, so dumping must fail.
    EXPECT_FALSE(pretty_json_file(json(std::string("\xFF"))));
}

TEST(SafeFileStem, Table) {
    struct Case {
        std::string id;
        std::string stem;
    };
    // Dots show the position rule: ".x." loses both to escapes while "a..b" keeps both. "Ü" is two
    // bytes in UTF-8 and so gives two escapes.
    const std::vector<Case> cases{
        {"main", "main"},        {"line 2/A", "line%202%2FA"}, {"build.7", "build.7"},    {".x.", "%2Ex%2E"},
        {"100%", "100%25"},      {"a\\b:c", "a%5Cb%3Ac"},      {"Ü", "%C3%9C"},          {"-_aZ9", "-_aZ9"},
        {".", "%2E"},            {"a..b", "a..b"},
    };
    for (const auto& c : cases) {
        auto stem = safe_file_stem(c.id, "flow");
        ASSERT_TRUE(stem) << c.id << ": " << stem.error().message;
        EXPECT_EQ(*stem, c.stem) << c.id;
    }
}

TEST(SafeFileStem, EmptyAndTooLongIdsAreRefused) {
    EXPECT_EQ(safe_file_stem("", "event type").error().message, "a event type has an empty id");
    EXPECT_TRUE(safe_file_stem(std::string(150, 'a'), "flow"));
    // 147 kept bytes and one escaped byte: 150 bytes of stem, then 153.
    EXPECT_TRUE(safe_file_stem(std::string(147, 'a') + " ", "flow"));
    // One more letter than the accepted case: 148 + 3 = 151 bytes, although the id itself has only
    // 149. The message quotes the raw id, not the stem.
    const std::string long_id = std::string(148, 'a') + " ";
    EXPECT_EQ(safe_file_stem(long_id, "lookup table").error().message,
              "lookup table id '" + long_id + "' is too long for a file name");
    EXPECT_FALSE(safe_file_stem(std::string(151, 'a'), "flow"));
}

}  // namespace
}  // namespace kelm::release::layout
