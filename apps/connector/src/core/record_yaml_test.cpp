/*
 * Reads the same broken document through the YAML and the JSON value front ends and expects the
 * same path and message from both. Station places a tagged choice directly under a member and
 * inside a list, so paths such as "link.port" and "spares[0].baud" are covered. The YAML message
 * additionally carries a position.
 */
#include "core/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record_test_types.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::core {
namespace {

// A tagged choice held by a named member, nested one level down.
struct Station {
    Transport link;
    std::vector<Transport> spares;
};

}  // namespace

// A specialisation must be declared in a namespace enclosing the primary template, hence the
// unnamed namespace closes and reopens around it. It has to precede the first read<Station>.
template <>
struct RecordInfo<Station> {
    static constexpr std::string_view name = "Station";
    static inline const auto fields =
        FieldList{field("link", &Station::link).required(), field("spares", &Station::spares)};
};

namespace {

// Errors inside a choice name the path once, whichever front end buffered
// the value: YAML cursors reopen at the value's path, JSON value cursors at
// the root.
TEST(RecordYaml, ChoiceErrorsNameTheirPathOnce) {
    struct Case {
        std::string_view yaml;
        std::string_view json;
        std::string_view path;
        std::string_view message;  // without the YAML position
    };
    // A wrong member extends the path to that member, while an absent or unknown tag is reported
    // at the choice itself. The fourth case holds two errors, and the one in link is expected
    // because it comes first.
    const Case cases[] = {
        {"link: {type: tcp, host: h, port: x}", R"({"link":{"type":"tcp","host":"h","port":"x"}})", "link.port",
         "invalid type: string \"x\", expected u16"},
        {"link: {host: h}", R"({"link":{"host":"h"}})", "link", "missing field `type`"},
        {"link: {type: udp}", R"({"link":{"type":"udp"}})", "link",
         "unknown variant `udp`, expected `tcp` or `serial`"},
        {"link: {type: serial}\nspares: [{type: serial, device: d, baud: -1}]",
         R"({"link":{"type":"serial"},"spares":[{"type":"serial","device":"d","baud":-1}]})", "link",
         "missing field `device`"},
        {"link: {type: serial, device: d}\nspares: [{type: serial, device: d, baud: -1}]",
         R"({"link":{"type":"serial","device":"d"},"spares":[{"type":"serial","device":"d","baud":-1}]})",
         "spares[0].baud", "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        auto doc = parse_yaml_document(c.yaml);
        ASSERT_TRUE(doc) << c.yaml;
        YamlSource src(*doc);
        auto from_yaml = read<Station>(src);
        ASSERT_FALSE(from_yaml) << c.yaml;
        EXPECT_EQ(from_yaml.error().path, c.path) << c.yaml;
        // The prefix check includes " at line ", so it fails if the YAML position is absent; the
        // JSON message below must match in full.
        EXPECT_TRUE(from_yaml.error().message.starts_with(std::string(c.message) + " at line "))
            << from_yaml.error().message;

        auto from_json = read_json_value<Station>(nlohmann::json::parse(c.json));
        ASSERT_FALSE(from_json) << c.json;
        EXPECT_EQ(from_json.error().path, c.path) << c.json;
        EXPECT_EQ(from_json.error().message, c.message) << c.json;
    }
}

}  // namespace
}  // namespace kelm::core
