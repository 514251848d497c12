// Rows whose check belongs to another area: its message reaches the user
// behind the step's prefix, or unchanged where the step adds none.
#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::expect_rows;
using validate_testing::Row;

TEST(ValidateBorrowed, PrefixedMessages) {
    const Row rows[] = {
        {"variable name", "vars: {'9lives': x}",
         "vars.9lives: a variable name is a letter or '_' followed by letters, digits, '_', '.' or '-' (at most 64)"},
        {"variable value", "vars: {region: 'a${b}'}",
         "vars.region: a value cannot contain `${` (variables are not nested; secrets stay ${secret:name} in the "
         "flow)"},
        {"good variable", "vars: {region: eu-1, _x.y-z: v}", "<passes>"},
        {"promotion key", "promotion: {trusted_sources: [{name: prod, public_key: 'AAAA'}]}",
         "promotion.trusted_sources['prod'].public_key: expected 32 bytes, got 3"},
        {"key not base64", "promotion: {trusted_sources: [{name: prod, public_key: '*'}]}",
         "promotion.trusted_sources['prod'].public_key: not valid base64"},
        {"duplicate source",
         "promotion: {trusted_sources: [{name: prod, public_key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='}, "
         "{name: prod, public_key: '*'}]}",
         "promotion.trusted_sources: duplicate source 'prod'"},
        {"sources differing by a blank",
         "promotion: {trusted_sources: [{name: prod, public_key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='}, "
         "{name: 'prod ', public_key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='}]}",
         "<passes>"},
        {"publisher key", "packages: {trusted_publishers: [{id: acme, public_key: 'AAAA'}]}",
         "packages.trusted_publishers 'acme': public_key must be a raw 32-byte Ed25519 key (got 3 bytes)"},
        {"digest 7:05", "finance: {cases: {digest: {time: '7:05'}}}", "<passes>"},
        {"digest 24:00", "finance: {cases: {digest: {time: '24:00'}}}",
         "finance.cases.digest.time must be HH:MM (24 h), got '24:00'"},
        {"digest 07:60", "finance: {cases: {digest: {time: '07:60'}}}",
         "finance.cases.digest.time must be HH:MM (24 h), got '07:60'"},
        {"alert email", "telemetry: {alerts: {email: {smtp_host: ' ', from: a@example.com, to: [b@example.com]}}}",
         "telemetry.alerts: email.smtp_host is required"},
        {"shift time", "assurance: {shifts: [{name: a, start: '25:00', end: '08:00'}]}",
         "assurance: assurance shift 'a': start '25:00' is not HH:MM"},
        {"shift same time", "assurance: {shifts: [{name: a, start: '08:00', end: '08:00'}]}",
         "assurance: assurance shift 'a': start and end are the same time"},
        {"shift twice",
         "assurance: {shifts: [{name: a, start: '06:00', end: '14:00'}, {name: a, start: '14:00', end: "
         "'22:00'}]}",
         "assurance: assurance.shifts: name 'a' is empty or listed twice"},
        {"pi enabled", "adapters: {pi: {enabled: true, base_url: 'https://pi', auth: {mode: bearer, token: t}}}",
         "adapters.pi is enabled but this build lacks the `pi` feature"},
        {"modbus register",
         "adapters: {modbus: {enabled: true, devices: [{id: m, host: h, registers: [{address: 1, "
         "name: r1, type: bit}]}]}}",
         "register 'r1': type bit requires `bit`"},
    };
    expect_rows(rows);
}

TEST(ValidateBorrowed, OpcuaEndpointList) {
    const auto endpoint = [](std::string_view id) {
        return "{id: " + std::string(id) + ", endpoint: 'opc.tcp://h:4840', nodes: [{node_id: 'ns=2;s=a', alias: a}]}";
    };
    EXPECT_EQ(validate_testing::outcome("adapters: {opcua: {enabled: true, endpoints: [" + endpoint("o") + "]}}"),
              "<passes>");
    EXPECT_EQ(validate_testing::outcome("adapters: {opcua: {enabled: true, endpoints: [" + endpoint("o") + ", " +
                                        endpoint("o") + "]}}"),
              "duplicate opcua endpoint id 'o'");
}

}  // namespace
}  // namespace kelm::config
