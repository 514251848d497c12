// Machine, streaming and database source checks, each only for an enabled
// section.
#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::expect_rows;
using validate_testing::Row;

// Each case switches on one source section in a minimal valid configuration and expects the exact
// message of the first rule it breaks, or "<passes>". The machine sources sit under `adapters` and
// are covered by tables, with a small helper that builds long macro lists. The stream and database
// sources follow, and the last test checks device subjects against a configurable ingest subject.
// Since validation reports one problem at a time, a row fills in the settings checked earlier, and
// the tables so fix the order of the rules as well.
TEST(ValidateMachineSources, Modbus) {
    // The first two rows differ only in the switch: with no devices, a disabled section passes and
    // an enabled one does not. Transport names are matched exactly, so 'TCP' is refused. The "tcp
    // without host" row names no transport and still gets the TCP message, so tcp is what a device
    // has when the key is left out.
    const Row rows[] = {
        {"disabled and empty", "adapters: {modbus: {enabled: false}}", "<passes>"},
        {"no devices", "adapters: {modbus: {enabled: true}}", "At least one Modbus device required when enabled"},
        {"empty id", "adapters: {modbus: {enabled: true, devices: [{id: '', host: h}]}}",
         "Modbus device id is required"},
        {"TCP in capitals", "adapters: {modbus: {enabled: true, devices: [{id: m, transport: TCP, host: h}]}}",
         "Modbus device m transport must be 'tcp' or 'rtu' (got 'TCP')"},
        {"rtu without port", "adapters: {modbus: {enabled: true, devices: [{id: m, transport: rtu, baud_rate: 9600}]}}",
         "Modbus RTU device m missing serial_port"},
        {"rtu without baud",
         "adapters: {modbus: {enabled: true, devices: [{id: m, transport: rtu, serial_port: /dev/x}]}}",
         "Modbus RTU device m missing baud_rate"},
        {"tcp without host", "adapters: {modbus: {enabled: true, devices: [{id: m}]}}",
         "Modbus TCP device m missing host"},
        {"no registers", "adapters: {modbus: {enabled: true, devices: [{id: m, host: h}]}}",
         "Modbus device m has no registers"},
    };
    expect_rows(rows);
}

// One table serves five kinds of source, which share the pattern of an id first, then the address,
// then what is to be read. The kinds do not affect each other, because a row enables just one of
// them.
TEST(ValidateMachineSources, EtherNetIpOpcuaHttpFocasMtconnect) {
    // The "http off" row repeats the empty id of the row before it with the section disabled, and
    // passes. For FOCAS a host of spaces counts as missing, and simulator: true removes the need
    // for one. In the "macro 0" row the list is [1, 0], so a good first number does not hide a bad
    // second one.
    const Row rows[] = {
        {"eip none", "adapters: {ethernetip: {enabled: true}}",
         "At least one EtherNet/IP device required when enabled"},
        {"eip id", "adapters: {ethernetip: {enabled: true, devices: [{id: '', host: h}]}}",
         "EtherNet/IP device id is required"},
        {"eip host", "adapters: {ethernetip: {enabled: true, devices: [{id: e, host: ''}]}}",
         "EtherNet/IP device e missing host"},
        {"eip tags", "adapters: {ethernetip: {enabled: true, devices: [{id: e, host: h}]}}",
         "EtherNet/IP device e has no tags"},
        {"eip tag name",
         "adapters: {ethernetip: {enabled: true, devices: [{id: e, host: h, tags: [{name: '', alias: a}]}]}}",
         "EtherNet/IP tag name is required"},
        {"eip tag alias",
         "adapters: {ethernetip: {enabled: true, devices: [{id: e, host: h, tags: [{name: n, alias: ''}]}]}}",
         "EtherNet/IP tag alias is required"},
        // The tags of the first device come before the second device's host.
        {"eip order",
         "adapters: {ethernetip: {enabled: true, devices: [{id: e, host: h, tags: [{name: n, alias: ''}]}, "
         "{id: f, host: ''}]}}",
         "EtherNet/IP tag alias is required"},
        {"opcua none", "adapters: {opcua: {enabled: true}}", "At least one OPC-UA endpoint required when enabled"},
        {"opcua id", "adapters: {opcua: {enabled: true, endpoints: [{id: '', endpoint: 'opc.tcp://h:4840'}]}}",
         "OPC-UA endpoint id is required"},
        {"opcua url", "adapters: {opcua: {enabled: true, endpoints: [{id: o, endpoint: ''}]}}",
         "OPC-UA endpoint o missing endpoint URL"},
        {"opcua nodes", "adapters: {opcua: {enabled: true, endpoints: [{id: o, endpoint: 'opc.tcp://h:4840'}]}}",
         "OPC-UA endpoint o has no nodes"},
        {"http id", "adapters: {http: {enabled: true, sources: [{id: '', url: 'http://x'}]}}",
         "HTTP source id is required"},
        {"http off", "adapters: {http: {enabled: false, sources: [{id: '', url: 'http://x'}]}}", "<passes>"},
        {"focas id", "adapters: {focas: {enabled: true, devices: [{id: ''}]}}", "FOCAS device id is required"},
        {"focas host", "adapters: {focas: {enabled: true, devices: [{id: f, host: ' '}]}}",
         "FOCAS device f needs a host (or simulator: true)"},
        {"focas simulator", "adapters: {focas: {enabled: true, devices: [{id: f, simulator: true}]}}", "<passes>"},
        {"macro 0", "adapters: {focas: {enabled: true, devices: [{id: f, simulator: true, macros: [1, 0]}]}}",
         "FOCAS device f: macro variable numbers start at 1"},
        {"mtconnect id", "adapters: {mtconnect: {enabled: true, devices: [{id: '', agent_url: 'http://a'}]}}",
         "MTConnect device id is required"},
    };
    expect_rows(rows);
}

// Builds a FOCAS section with the macros 1 to n. The numbers start at 1 and the device is a
// simulator, so neither the number rule nor the host rule can fail, and the count is left as the
// only thing under test.
std::string focas_macros(int n) {
    std::string list;
    // The separator goes in front of each number but the first, so n = 3 gives "1, 2, 3". The
    // parentheses are needed because + binds tighter than the conditional operator.
    for (int i = 1; i <= n; ++i) list += (i > 1 ? ", " : "") + std::to_string(i);
    return "adapters: {focas: {enabled: true, devices: [{id: f, simulator: true, macros: [" + list + "]}]}}";
}

// Tests the limit from both sides: 64 macros pass and 65 are refused.
TEST(ValidateMachineSources, FocasMacroCount) {
    EXPECT_EQ(validate_testing::outcome(focas_macros(64)), "<passes>");
    EXPECT_EQ(validate_testing::outcome(focas_macros(65)), "FOCAS device f: at most 64 macro variables per poll");
}

TEST(ValidateStreamSources, EveryRow) {
    // The "nats url" row has no devices either, which fixes that the URL is reported first. The
    // "nats devices" row leaves the URL out and gets past that rule, so the default URL is not
    // empty. In "nats prefix" the subject begins with the letters kelmdesk.ingest but goes on
    // without a dot, so it lies outside.
    const Row rows[] = {
        {"mqtt id", "mqtt: {enabled: true, url: 'mqtt://b', sources: [{id: '', topic: t}]}",
         "MQTT source id is required"},
        {"clickhouse id", "clickhouse: {enabled: true, url: 'http://c', sources: [{id: '', query: q}]}",
         "ClickHouse source id is required"},
        {"postgres id", "postgres: {enabled: true, url: 'postgres://p', sources: [{id: '', query: q}]}",
         "PostgreSQL source id is required"},
        {"nats url", "nats: {enabled: true, url: ''}", "nats.url is required when nats enabled"},
        {"nats devices", "nats: {enabled: true}", "At least one NATS device required when enabled"},
        {"nats id", "nats: {enabled: true, devices: [{id: '', subject: kelmdesk.ingest.a}]}",
         "NATS device id is required"},
        {"nats subject", "nats: {enabled: true, devices: [{id: n, subject: ''}]}", "NATS device n missing subject"},
        {"nats prefix", "nats: {enabled: true, devices: [{id: n, subject: kelmdesk.ingestion.a}]}",
         "NATS device n subject must be under kelmdesk.ingest.* (got 'kelmdesk.ingestion.a')"},
        {"nats good", "nats: {enabled: true, devices: [{id: n, subject: kelmdesk.ingest.a}]}", "<passes>"},
        {"nats off", "nats: {enabled: false, url: ''}", "<passes>"},
    };
    expect_rows(rows);
}

// Device subjects are checked against the configured ingest subject: the
// stream and its consumers take only that subject.
TEST(ValidateStreamSources, NatsDeviceSubjectsLieUnderTheIngestSubject) {
    // Local to this test because a case needs two inputs, the ingest subject and the device
    // subject, where the shared row type has a single YAML text.
    struct Case {
        std::string_view ingest;  // empty: the key left out
        std::string_view subject;
        std::string_view expected;
    };
    // The scope is the part before the first wildcard token, its dot included. For "plant.*.data"
    // that is "plant.", so plant.a.data is inside and other.a.data is not. For ">" it is empty and
    // any subject fits. Without a wildcard, as in "plant.ingest", the device subject must be
    // equal, and the message then shows no star. Under "plant.ingest.>" the subject "plant.ingest"
    // fails because it lacks the final dot.
    const Case cases[] = {
        {"", "kelmdesk.ingest.a", "<passes>"},
        {"", "kelmdesk.ingest.a.>", "<passes>"},
        {"", "kelmdesk.ingestion.a", "NATS device n subject must be under kelmdesk.ingest.* (got 'kelmdesk.ingestion.a')"},
        {"", "plant.ingest.a", "NATS device n subject must be under kelmdesk.ingest.* (got 'plant.ingest.a')"},
        {"kelmdesk.ingest.>", "kelmdesk.ingest.*", "<passes>"},
        {"plant.ingest.>", "plant.ingest.press1", "<passes>"},
        {"plant.ingest.>", "plant.ingest.line.*", "<passes>"},
        {"plant.ingest.>", "kelmdesk.ingest.press1",
         "NATS device n subject must be under plant.ingest.* (got 'kelmdesk.ingest.press1')"},
        {"plant.ingest.>", "plant.ingestion.a", "NATS device n subject must be under plant.ingest.* (got 'plant.ingestion.a')"},
        {"plant.ingest.>", "plant.ingest", "NATS device n subject must be under plant.ingest.* (got 'plant.ingest')"},
        {"plant.*.data", "plant.a.data", "<passes>"},
        {"plant.*.data", "other.a.data", "NATS device n subject must be under plant.* (got 'other.a.data')"},
        {">", "anything.at.all", "<passes>"},
        {"plant.ingest", "plant.ingest", "<passes>"},
        {"plant.ingest", "plant.ingest.a", "NATS device n subject must be under plant.ingest (got 'plant.ingest.a')"},
        {"plant.ingest", "plant.ingestion", "NATS device n subject must be under plant.ingest (got 'plant.ingestion')"},
    };
    for (const auto& c : cases) {
        std::string over = "nats: {enabled: true, ";
        // The key must be left out, not written as an empty value: an empty ingest subject gives a
        // scope that accepts every device subject, so the default would not be tested. The quotes
        // matter for a value such as >, which YAML does not take as plain text there.
        if (!c.ingest.empty()) over += "ingest_subject: '" + std::string(c.ingest) + "', ";
        // Closes both the device list and the nats mapping opened above. The subject is quoted
        // because it may hold wildcard characters.
        over += "devices: [{id: n, subject: '" + std::string(c.subject) + "'}]}";
        // The cases have no names, so a failure prints the ingest and device subjects to tell
        // which one it was; nothing before the slash means the default ingest subject.
        EXPECT_EQ(validate_testing::outcome(over), c.expected) << c.ingest << " / " << c.subject;
    }
}

}  // namespace
}  // namespace kelm::config
