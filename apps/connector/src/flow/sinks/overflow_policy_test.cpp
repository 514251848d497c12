#include "flow/sinks/overflow_policy.hpp"

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_value_source.hpp"
#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::sinks {

// A queue section as the push queue and the batching sinks declare theirs.
struct QueueSection {
    bool enabled = false;
    OverflowPolicy on_full = OverflowPolicy::EvictOldest;
};

}  // namespace kelm::sinks

namespace kelm::core {
template <>
struct RecordInfo<sinks::QueueSection> {
    static constexpr std::string_view name = "PushQueueConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("enabled", &sinks::QueueSection::enabled), field("on_full", &sinks::QueueSection::on_full)};
};
}  // namespace kelm::core

namespace kelm::sinks {
namespace {

// The section read from YAML text: the policy's word, or the error with its path.
std::string read_section(const std::string& yaml) {
    auto doc = core::parse_yaml_document(yaml);
    if (!doc) return "<yaml: " + doc.error().message + ">";
    core::YamlSource src(*doc);
    auto r = core::read<QueueSection>(src);
    if (!r) return r.error().with_path();
    return std::string(r->on_full.as_str());
}

struct Case {
    std::string yaml;
    std::string expected;
};

TEST(OverflowPolicy, ReadsTheWordFromAPlainStringOrATagAlone) {
    const Case cases[] = {
        {"on_full: block\n", "block"},       {"on_full: evict_oldest\n", "evict_oldest"},
        {"on_full: 'block'\n", "block"},     {"on_full: \"evict_oldest\"\n", "evict_oldest"},
        {"on_full: !block\n", "block"},      {"on_full: !evict_oldest\n", "evict_oldest"},
        {"enabled: true\n", "evict_oldest"}, {"{}\n", "evict_oldest"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_section(c.yaml), c.expected) << c.yaml;
}

TEST(OverflowPolicy, RefusesOtherWordsAndShapes) {
    const Case cases[] = {
        {"on_full: Block\n",
         "on_full: unknown variant `Block`, expected `evict_oldest` or `block` at line 1 column 10"},
        {"on_full: BLOCK\n",
         "on_full: unknown variant `BLOCK`, expected `evict_oldest` or `block` at line 1 column 10"},
        {"on_full: Evict_Oldest\n",
         "on_full: unknown variant `Evict_Oldest`, expected `evict_oldest` or `block` at line 1 column 10"},
        {"on_full: drop\n", "on_full: unknown variant `drop`, expected `evict_oldest` or `block` at line 1 column 10"},
        {"on_full: !Block\n",
         "on_full: unknown variant `Block`, expected `evict_oldest` or `block` at line 1 column 10"},
        // A lone "!" keeps it as the word.
        {"on_full: !\n", "on_full: unknown variant `!`, expected `evict_oldest` or `block` at line 1 column 10"},
        {"on_full: 5\n", "on_full: invalid type: integer `5`, expected enum OverflowPolicy at line 1 column 10"},
        {"on_full: 1.5\n",
         "on_full: invalid type: floating point `1.5`, expected enum OverflowPolicy at line 1 column 10"},
        {"on_full: true\n", "on_full: invalid type: boolean `true`, expected enum OverflowPolicy at line 1 column 10"},
        {"on_full: [block]\n", "on_full: invalid type: sequence, expected enum OverflowPolicy at line 1 column 10"},
        {"on_full: {block: null}\n", "on_full: invalid type: map, expected enum OverflowPolicy at line 1 column 10"},
        // A tag with content is a word that takes none.
        {"on_full: !block now\n", "on_full: invalid type: string \"now\", expected unit at line 1 column 10"},
        {"on_full: !block {a: 1}\n", "on_full: invalid type: map, expected unit at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_section(c.yaml), c.expected) << c.yaml;
    EXPECT_TRUE(read_section("on_full: block\non_full: block\n").starts_with("duplicate field `on_full` at line 2 "));
    // A null is no word either.
    EXPECT_NE(read_section("on_full:\n"), "evict_oldest");
    EXPECT_NE(read_section("on_full: ~\n"), "evict_oldest");
}

TEST(OverflowPolicy, FromJsonValuesAndWritten) {
    struct JsonCase {
        nlohmann::json value;
        std::string expected;
    };
    const JsonCase cases[] = {
        {"block", "block"},
        {"evict_oldest", "evict_oldest"},
        {"Block", "unknown variant `Block`, expected `evict_oldest` or `block`"},
        // The JSON value cursor words a wrong kind its own way.
        {7, "invalid type: integer `7`, expected string or map"},
        {nlohmann::json::parse(R"({"block":null})"), "invalid type: map, expected enum OverflowPolicy"},
    };
    for (const auto& c : cases) {
        core::JsonValueSource src(c.value);
        auto r = OverflowPolicy::deserialize(src);
        EXPECT_EQ(r ? std::string(r->as_str()) : r.error().message, c.expected) << c.value.dump();
    }
    EXPECT_EQ(core::write_json_text(QueueSection{true, OverflowPolicy::Block}),
              R"({"enabled":true,"on_full":"block"})");
    EXPECT_EQ(core::write_json_text(QueueSection{}), R"({"enabled":false,"on_full":"evict_oldest"})");
}

}  // namespace
}  // namespace kelm::sinks
