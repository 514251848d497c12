// The top-level record: which keys it knows, what a missing, null or empty
// section gives, and the whole example configuration read in one piece.
#include "config/app_config.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

#include "core/record.hpp"
#include "core/yaml_record.hpp"

namespace kelm::config {
namespace {

// A failure to open the text and a failure to read the record come back in the same Result, so
// tests handle both alike. The first dereference below unwraps the Result, the second the source
// it holds, which stays alive until the read has returned.
Result<AppConfig> read_config(std::string_view yaml) {
    auto src = core::open_yaml_text(yaml);
    if (!src) return fail(std::move(src.error()));
    return config_from_yaml_value(**src);
}

// A text that reads without error gives a marker instead of an empty string, so an unexpected
// success shows up clearly in the failure output.
std::string error_of(std::string_view yaml) {
    auto r = read_config(yaml);
    return r ? std::string("<read without error>") : r.error().with_path();
}

TEST(AppConfigRead, MissingNullAndEmptySections) {
    const auto defaults = AppConfig::defaults();
    // This is the value when the connector key is absent; the null section further down gives 0
    // instead.
    EXPECT_EQ(defaults.connector.health_check_port, 3000);
    EXPECT_FALSE(defaults.nats || defaults.mqtt || defaults.transform || defaults.storage || defaults.ha ||
                 defaults.opcua_server || defaults.environment);
    EXPECT_TRUE(defaults.printers.empty());
    EXPECT_TRUE(defaults.vars.empty());

    struct Case {
        std::string_view yaml;
        bool nats_set;
        bool storage_set;
    };
    // The rows separate three states of a section: absent, null and an empty mapping. They also
    // cover keys the record does not know, including one whose value carries an unknown YAML tag.
    const Case cases[] = {
        {"{}\n", false, false},
        {"nats:\n", false, false},     // null leaves the section unset
        {"nats: {}\n", true, false},   // an empty mapping sets it with every default
        {"storage:\n", false, false},  // null is the same as no key
        {"storage: {}\n", false, true},
        {"Connector: {name: x}\n", false, false},  // keys match with their case
        {"extra_settings: [1, {a: !weird b}]\n", false, false},
    };
    for (const auto& c : cases) {
        auto r = read_config(c.yaml);
        // ASSERT leaves the whole test at the first row that fails to read, because the lines
        // after it dereference the result.
        ASSERT_TRUE(r) << c.yaml << ": " << r.error().with_path();
        EXPECT_EQ(r->nats.has_value(), c.nats_set) << c.yaml;
        EXPECT_EQ(r->storage.has_value(), c.storage_set) << c.yaml;
        // The name staying at its default is what shows that the capitalised `Connector` row was
        // ignored rather than read.
        EXPECT_EQ(r->connector.name, defaults.connector.name) << c.yaml;
    }
    auto nats = read_config("nats: {}\n");
    ASSERT_TRUE(nats && nats->nats);
    // Comparing with a default-built NatsConfig checks that an empty mapping changes no member
    // that the comparison covers.
    EXPECT_EQ(*nats->nats, bus::NatsConfig{});
    auto connector_null = read_config("connector:\n");
    ASSERT_TRUE(connector_null);
    // A present but empty connector section gives 0, which loading turns into 3000.
    EXPECT_EQ(connector_null->connector.health_check_port, 0);
    // printers is a plain vector, so a null section can only show as an empty list, not as unset.
    auto no_printers = read_config("printers:\n");
    ASSERT_TRUE(no_printers);
    EXPECT_TRUE(no_printers->printers.empty());
}

TEST(AppConfigRead, RefusesMisshapenTopLevel) {
    struct Case {
        std::string_view yaml;
        std::string_view starts_with;
    };
    // Faults inside a section carry its path in front, as in `vars.answer:`, while a repeated or
    // non-string top-level key has no path to name.
    const Case cases[] = {
        {"connector: {}\nconnector: {}\n", "duplicate field `connector`"},
        {"printers: {}\n", "printers: invalid type: map, expected a sequence"},
        {"ha: true\n", "ha: invalid type: boolean `true`, expected struct HaConfig"},
        {"connector: [1]\n", "connector: invalid type: sequence, expected struct ConnectorConfig"},
        {"vars:\n  answer: 42\n", "vars.answer: invalid type: integer `42`, expected a string"},
        {"vars: [a]\n", "vars: invalid type: sequence, expected a map"},
        {"5: {}\n", "invalid type: integer `5`"},
    };
    for (const auto& c : cases) {
        const auto message = error_of(c.yaml);
        // Only the start is compared, so a position or further wording after the listed text does
        // not matter.
        EXPECT_TRUE(message.starts_with(c.starts_with)) << c.yaml << " gave: " << message;
    }
}

TEST(AppConfigRead, FullConfigurationReadsEverySection) {
    auto r = read_config(core::test_support::full_config_text());
    ASSERT_TRUE(r) << r.error().with_path();
    const auto& c = *r;
    EXPECT_EQ(c.connector.name, "line-7-connector");
    EXPECT_EQ(c.connector.poll_interval_ms, 2000u);
    // The optional sections are asserted before they are dereferenced, since reading through an
    // unset optional is undefined.
    ASSERT_TRUE(c.ha);
    EXPECT_EQ(c.ha->node_id, "node-a");
    ASSERT_TRUE(c.nats);
    EXPECT_EQ(c.nats->url, "nats://nats.example:4222");
    ASSERT_TRUE(c.opcua_server);
    EXPECT_EQ(c.opcua_server->endpoint, "opc.tcp://127.0.0.1:4841");
    ASSERT_TRUE(c.environment);
    EXPECT_EQ(c.environment->name, "staging");
    // at() throws if the key is missing, which fails the test instead of adding an empty entry.
    EXPECT_EQ(c.vars.at("plant"), "leeds");
    EXPECT_TRUE(c.insight.metrics.enabled);
    // front() on an empty vector is undefined, hence the assertion first.
    ASSERT_FALSE(c.printers.empty());
    EXPECT_EQ(c.printers.front().id, "cij-1");
    EXPECT_TRUE(c.mqtt && c.clickhouse && c.postgres && c.telemetry && c.ai && c.transform && c.storage);
    // Written back and read again, the configuration is the same.
    const auto text = core::write_json_text(c);
    auto again = core::read_json_text<AppConfig>(text);
    ASSERT_TRUE(again) << again.error().with_path();
    // AppConfig declares no operator==, so the two configurations are compared through their
    // written text.
    EXPECT_EQ(core::write_json_text(*again), text);
}

}  // namespace
}  // namespace kelm::config
