/*
 * Reads small YAML texts into the Connector test type and compares the values or the full error
 * message. Successful reads cover enum words given as tags, nulls, defaults and unknown keys;
 * failing ones go through error_of, which joins path, reason and position into one line. The last
 * test takes the route without source text, by way of a node from YAML::Load.
 */
#include "core/yaml_record.hpp"

#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/record_test_types.hpp"

namespace kelm::core {
namespace {

std::string error_of(const std::string& yaml) {
    auto c = read_yaml_text<Connector>(yaml);
    // This matches no expected message, so a text that reads when it should fail shows up as a
    // plain mismatch.
    if (c) return "(read)";
    return c.error().with_path();
}

TEST(YamlRecord, TaggedUnitWordSelectsTheVariant) {
    struct Case {
        std::string yaml;
        Policy policy;
    };
    // In the first case the brace follows the tag directly, and in the second the text ends after
    // it; both must count as a tag without content. The last case leaves the key out and gets the
    // default, evict_oldest.
    const Case cases[] = {
        {"push_queue: {enabled: true, on_full: !block}\n", Policy::block},
        {"push_queue:\n  enabled: true\n  on_full: !evict_oldest\n", Policy::evict_oldest},
        {"push_queue:\n  enabled: true\n  on_full: block\n", Policy::block},
        {"push_queue:\n  enabled: true\n  on_full: 'block'\n", Policy::block},
        {"push_queue:\n  enabled: true\n", Policy::evict_oldest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        auto conn = read_yaml_text<Connector>(c.yaml);
        ASSERT_TRUE(conn) << conn.error().with_path();
        // The queue is optional and is dereferenced on the next line, so it must be present first.
        ASSERT_TRUE(conn->queue);
        EXPECT_EQ(conn->queue->on_full, c.policy);
    }
}

TEST(YamlRecord, ReadingErrorsCarryPathAndPosition) {
    struct Case {
        std::string yaml;
        std::string message;
    };
    // `!block ''` fails where `!block` reads, because the quotes make the content an empty string.
    // 65536 has the right kind but is one above the u16 maximum, hence "invalid value", while 1.0
    // is a float and gives "invalid type". `port` and `health_check_port` fill the same field, so
    // having both is a duplicate, reported at the value of the second.
    const Case cases[] = {
        {"push_queue:\n  enabled: true\n  on_full: !block ''\n",
         "push_queue.on_full: invalid type: string \"\", expected unit at line 3 column 12"},
        {"push_queue:\n  enabled: true\n  on_full: Block\n",
         "push_queue.on_full: unknown variant `Block`, expected `evict_oldest` or `block` at line 3 column 12"},
        {"push_queue:\n  enabled: true\n  on_full: 5\n",
         "push_queue.on_full: invalid type: integer `5`, expected enum OverflowPolicy at line 3 column 12"},
        {"name: 123\n", "name: invalid type: integer `123`, expected a string at line 1 column 7"},
        {"health_check_port: \"80\"\n",
         "health_check_port: invalid type: string \"80\", expected u16 at line 1 column 20"},
        {"health_check_port: 65536\n",
         "health_check_port: invalid value: integer `65536`, expected u16 at line 1 column 20"},
        {"health_check_port: 99999999999999999999\n",
         "health_check_port: invalid value: integer `99999999999999999999`, expected u16 at line 1 column 20"},
        {"health_check_port: 1.0\n",
         "health_check_port: invalid type: floating point `1.0`, expected u16 at line 1 column 20"},
        {"mcp:\n  enabled: 'true'\n",
         "mcp.enabled: invalid type: string \"true\", expected a boolean at line 2 column 12"},
        {"mcp:\n  enabled: yes\n", "mcp.enabled: invalid type: string \"yes\", expected a boolean at line 2 column 12"},
        {"name: a\nname: b\n", "duplicate field `name` at line 2 column 7"},
        {"port: 1\nhealth_check_port: 2\n", "duplicate field `health_check_port` at line 2 column 20"},
        {"7: x\n", "invalid type: integer `7`, expected a string at line 1 column 1"},
        {"[1]\n", "invalid type: sequence, expected struct ConnectorConfig at line 1 column 1"},
        {"", "no YAML document in the text (it is empty or holds only comments)"},
        {"a: 1\n---\nb: 2\n", "expected a single YAML document, found a second one at line 2 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(error_of(c.yaml), c.message);
    }
}

TEST(YamlRecord, NullsAndUnknownKeysFollowTheConfigurationRules) {
    // A key with nothing after it and a `~` are both null, and null leaves these fields at their
    // empty or default value. The unknown key holds a tag, a nested mapping and an integer key,
    // all of which must be passed over without an error.
    auto c = read_yaml_text<Connector>("cors_origins:\npush_headers: ~\nmcp:\nunknown: !weird [1, {2: 3}]\n");
    ASSERT_TRUE(c) << c.error().with_path();
    EXPECT_TRUE(c->origins.empty());
    EXPECT_TRUE(c->headers.empty());
    EXPECT_EQ(c->mcp, Mcp{});
    // A lone document marker is a null document: every default.
    auto d = read_yaml_text<Connector>("---\n");
    ASSERT_TRUE(d) << d.error().with_path();
    EXPECT_EQ(*d, Connector{});
}

TEST(YamlRecord, TreeWithoutTextStillReadsTaggedWords) {
    // The node comes without its source, so the empty scalar under `!block` is taken as a tag
    // without content and still selects the variant.
    auto node = YAML::Load("push_queue: {enabled: true, on_full: !block}\n");
    auto c = read_yaml<Connector>(node);
    ASSERT_TRUE(c) << c.error().with_path();
    EXPECT_EQ(c->queue->on_full, Policy::block);
}

}  // namespace
}  // namespace kelm::core
