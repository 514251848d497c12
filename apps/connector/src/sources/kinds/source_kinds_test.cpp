/*
 * Tests the kind table against small YAML texts: row order, which sub-section each row reads, the
 * kinds' checks and the adapters built from the rows. The helper adapters() parses a text into a
 * config and kind_named() finds a row by its word, so most tests are a list of cases run through
 * these two. Both helpers report a failure and still return something usable, which lets the
 * remaining cases run.
 */
#include "sources/kinds/source_kinds.hpp"

#include <gtest/gtest.h>

#include "core/yaml_record.hpp"

namespace kelm::sources::kinds {
namespace {

AdaptersConfig adapters(std::string_view yaml) {
    auto r = core::read_yaml_text<AdaptersConfig>(yaml);
    // A parse failure prints the text and the error path. The conditional matters because the
    // error may be read only when there is no value.
    EXPECT_TRUE(r.has_value()) << yaml << "\n-> " << (r ? std::string() : r.error().with_path());
    return r ? std::move(*r) : AdaptersConfig{};
}

const SourceKind& kind_named(std::string_view name) {
    for (const auto& kind : source_kinds()) {
        if (kind.name == name) return kind;
    }
    ADD_FAILURE() << "no kind " << name;
    // The return type is a reference, so some row has to be returned after the failure is
    // recorded. This relies on the table not being empty.
    return source_kinds().front();
}

TEST(SourceKinds, RowsInValidationAndStartOrder) {
    std::vector<std::string_view> names;
    for (const auto& kind : source_kinds()) names.push_back(kind.name);
    // Compares the whole list, so a row that is added, dropped or moved fails here and the
    // expected order has to be changed on purpose.
    EXPECT_EQ(names, (std::vector<std::string_view>{"modbus", "ethernetip", "opcua", "http", "focas", "mtconnect"}));
}

// Every row reads its own sub-section: absent, disabled and enabled, and
// the ids of what it polls.
TEST(SourceKinds, EachRowReadsItsOwnSubSection) {
    const struct {
        std::string_view kind;
        std::string_view enabled_yaml;
        std::vector<std::string> ids;
    } cases[] = {
        {"modbus", "modbus: {enabled: true, devices: [{id: p1}, {id: p2}]}", {"p1", "p2"}},
        {"ethernetip", "ethernetip: {enabled: true, devices: [{id: e1, host: h}]}", {"e1"}},
        {"opcua", "opcua: {enabled: true, endpoints: [{id: o1, endpoint: 'opc.tcp://h:4840'}]}", {"o1"}},
        {"http", "http: {enabled: true, sources: [{id: s1, url: 'http://h/'}]}", {"s1"}},
        {"focas", "focas: {enabled: true, devices: [{id: f1, host: h}]}", {"f1"}},
        {"mtconnect", "mtconnect: {enabled: true, devices: [{id: m1, agent_url: 'http://h/'}]}", {"m1"}},
    };
    for (const auto& c : cases) {
        const auto& kind = kind_named(c.kind);
        // A default config has no sub-sections at all, which tests the absent case. The disabled
        // text below tests a sub-section that is present but switched off.
        EXPECT_FALSE(kind.configured(AdaptersConfig{})) << c.kind;
        const std::string disabled = std::string(c.kind) + ": {enabled: false}";
        EXPECT_FALSE(kind.configured(adapters(disabled))) << c.kind;
        const auto enabled = adapters(c.enabled_yaml);
        // Fatal on purpose: ids dereferences the sub-section, which must not happen when it is
        // absent.
        ASSERT_TRUE(kind.configured(enabled)) << c.kind;
        EXPECT_EQ(kind.ids(enabled), c.ids) << c.kind;
        // Another kind's sub-section does not configure this one.
        for (const auto& other : source_kinds()) {
            // With six rows and six cases, this covers every pairing of an enabled sub-section
            // with a row of another kind, so a row wired to the wrong member is caught.
            if (other.name != kind.name) {
                EXPECT_FALSE(other.configured(enabled)) << other.name << " in " << c.kind;
            }
        }
    }
}

TEST(SourceKinds, ChecksAreTheKindsOwn) {
    // An enabled kind without items is refused for modbus, ethernetip and opcua but passes for
    // http and mtconnect. The first http case puts a good source before the one with an empty id,
    // so the check has to look past the first item.
    const struct {
        std::string_view kind;
        std::string_view yaml;
        std::string_view expected;
    } cases[] = {
        {"modbus", "modbus: {enabled: true}", "At least one Modbus device required when enabled"},
        {"ethernetip", "ethernetip: {enabled: true}", "At least one EtherNet/IP device required when enabled"},
        {"opcua", "opcua: {enabled: true}", "At least one OPC-UA endpoint required when enabled"},
        {"http", "http: {enabled: true, sources: [{id: s1, url: u}, {id: '', url: u}]}", "HTTP source id is required"},
        {"http", "http: {enabled: true}", "<passes>"},
        {"focas", "focas: {enabled: true, devices: [{id: '', host: h}]}", "FOCAS device id is required"},
        {"mtconnect", "mtconnect: {enabled: true, devices: [{id: '', agent_url: u}]}",
         "MTConnect device id is required"},
        {"mtconnect", "mtconnect: {enabled: true}", "<passes>"},
    };
    for (const auto& c : cases) {
        // check is called without asking configured, which holds because each text here enables
        // its own sub-section.
        auto r = kind_named(c.kind).check(adapters(c.yaml));
        // The marker "<passes>" represents success, so passing and failing cases share one
        // comparison.
        EXPECT_EQ(r ? "<passes>" : r.error().message, c.expected) << c.yaml;
    }
}

TEST(SourceKinds, BuildsTheKindsStandInAdapter) {
    const auto a = adapters("focas: {enabled: true, devices: [{id: f1, host: h}, {id: f2, host: h}]}");
    auto adapter = build_source_adapter(kind_named("focas"), a);
    EXPECT_EQ(adapter->name(), "focas-main");
    EXPECT_EQ(adapter->descriptor().key(), "focas:focas-main");
    const auto devices = adapter->device_descriptors();
    ASSERT_EQ(devices.size(), 2u);
    // The second device is checked to show that descriptors keep file order and that a key is the
    // kind's word, a colon and the device id.
    EXPECT_EQ(devices[1].key(), "focas:f2");
}

TEST(SourceKinds, BuildsTheEtherNetIpMtConnectAndOpcuaAdapters) {
    // One config enables three kinds at once, so each build below must pick out its own
    // sub-section and leave the other two alone.
    const auto a = adapters(
        "{ethernetip: {enabled: true, devices: [{id: e1, host: h, tags: [{name: T, alias: t}]}]},"
        " mtconnect: {enabled: true, devices: [{id: m1, agent_url: 'http://h/'}]},"
        " opcua: {enabled: true, endpoints: [{id: o1, endpoint: 'opc.tcp://h:4840',"
        " nodes: [{node_id: 'ns=2;s=A', alias: a}]}]}}");
    const struct {
        const char* kind;
        const char* name;
        const char* device;
    } cases[] = {{"ethernetip", "ethernetip-main", "ethernetip:e1"},
                 {"mtconnect", "mtconnect-main", "mtconnect:m1"},
                 {"opcua", "opcua-main", "opcua:o1"}};
    for (const auto& c : cases) {
        auto adapter = build_source_adapter(kind_named(c.kind), a);
        EXPECT_EQ(adapter->name(), c.name);
        // A stand-in refuses to start; the real adapter starts without
        // touching the network.
        EXPECT_TRUE(adapter->start().has_value()) << c.kind;
        const auto devices = adapter->device_descriptors();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].key(), c.device);
        // The adapter has started but not polled, so no device may report an error yet.
        EXPECT_EQ(devices[0].last_error, std::nullopt);
    }
}

}  // namespace
}  // namespace kelm::sources::kinds
