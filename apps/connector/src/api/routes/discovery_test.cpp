/*
 * Covers discovery, the CSV parser and the mapping operations, mostly by calling them directly
 * with settings built in memory or files in a temporary directory. The last test goes through HTTP
 * instead, because the refusal it checks happens in the route before the import is called.
 */
#include "api/routes/discovery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routes/routes_test_support.hpp"
#include "config/load/app_config_load.hpp"
#include "core/log_capture_test_support.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secrets_test_support.hpp"
#include "sources/kinds/adapters_settings.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using secrets::testing::TempDir;
using secrets::testing::write_file;

// Four points when `modbus_enabled` is true: two Modbus registers on one device, one EtherNet/IP
// tag and one OPC UA node. With false the Modbus device is still there but its section is off,
// which leaves two.
sources::kinds::AdaptersConfig declared(bool modbus_enabled) {
    sources::kinds::AdaptersConfig a;
    sources::modbus::ModbusDevice press;
    press.id = "press-1";
    for (const char* name : {"spindle_rpm", "status"}) {
        sources::modbus::ModbusRegister reg;
        reg.name = name;
        press.registers.push_back(reg);
    }
    a.modbus = sources::modbus::ModbusAdapterConfig{};
    a.modbus->enabled = modbus_enabled;
    a.modbus->devices.push_back(press);
    sources::ethernetip::EthernetIpDevice plc;
    plc.id = "plc";
    sources::ethernetip::EthernetIpTag tag;
    // Name and alias differ here, as do the OPC UA node id and alias below, so the tests can tell
    // which of them ends up as `tag`.
    tag.name = "Program:Main.Count";
    tag.alias = "count";
    plc.tags.push_back(tag);
    a.ethernetip = sources::ethernetip::EthernetIpAdapterConfig{};
    a.ethernetip->enabled = true;
    a.ethernetip->devices.push_back(plc);
    sources::opcua::OpcuaEndpoint kiln;
    kiln.id = "kiln";
    sources::opcua::OpcuaNode node;
    node.node_id = "ns=2;s=Temp";
    node.alias = "temp";
    kiln.nodes.push_back(node);
    a.opcua = sources::opcua::OpcuaAdapterConfig{};
    a.opcua->enabled = true;
    a.opcua->endpoints.push_back(kiln);
    return a;
}

// Builds an expected row; `unit` is fixed at null, as discovery fills it for no source.
json point(const char* source, const char* device, const char* adapter, json tag, json connected, json last_read) {
    return json{{"source", source}, {"device_id", device},    {"adapter", adapter},    {"tag", std::move(tag)},
                {"unit", nullptr},  {"connected", connected}, {"last_read", last_read}};
}

TEST(DiscoveryApiTest, DeclaredPointsJoinedWithLiveStatus) {
    // The first source matches a declared device, while "mqtt:line" matches none and must come out
    // as a row of its own.
    const std::vector<sources::SourceStatus> live = {
        {"modbus", "press-1", true, "2026-01-01T10:00:00Z", std::nullopt, 9},
        {"mqtt", "line", false, std::nullopt, "refused", 0},
    };
    const auto adapters = declared(true);
    const auto reply = DiscoveryApi::discover(&adapters, live);
    EXPECT_EQ(reply.status, 200);
    // Four declared points plus the one live source without a declaration. press-1 adds nothing
    // extra, although its status appears in two rows.
    EXPECT_EQ(reply.body["count"], 5);
    EXPECT_EQ(reply.body["points"],
              json::array({point("modbus:press-1", "press-1", "modbus", "spindle_rpm", true, "2026-01-01T10:00:00Z"),
                           point("modbus:press-1", "press-1", "modbus", "status", true, "2026-01-01T10:00:00Z"),
                           point("ethernetip:plc", "plc", "ethernetip", "count", nullptr, nullptr),
                           point("opcua:kiln", "kiln", "opcua", "temp", nullptr, nullptr),
                           point("mqtt:line", "line", "mqtt", nullptr, false, nullptr)}));
}

TEST(DiscoveryApiTest, DisabledSectionDeclaresNothingItsLiveSourceIsListedOnce) {
    // Two statuses with the same key: the later one, connected and last read "later", must replace
    // the earlier.
    const std::vector<sources::SourceStatus> live = {
        {"modbus", "press-1", false, std::nullopt, std::nullopt, 0},
        {"modbus", "press-1", true, "later", std::nullopt, 1},
    };
    const auto adapters = declared(false);
    const auto reply = DiscoveryApi::discover(&adapters, live);
    // The tag and the node still declared make two rows, and the live Modbus source makes the
    // third, at index 2 because declared points come first.
    ASSERT_EQ(reply.body["count"], 3);
    EXPECT_EQ(reply.body["points"][2], point("modbus:press-1", "press-1", "modbus", nullptr, true, "later"));
    EXPECT_EQ(DiscoveryApi::discover(static_cast<const sources::kinds::AdaptersConfig*>(nullptr), {}).body,
              json::parse(R"({"points":[],"count":0})"));
}

// Reading the file for the view must not touch the running service: its
// secret providers stay installed whatever the file's `secrets` say.
TEST(DiscoveryApiTest, ReadingTheFileInstallsNothingAndAMissingFileListsLiveSources) {
    TempDir dir;
    // The providers are shared by the whole process, so the test clears them before it starts and
    // again at the end to keep other tests unaffected.
    secrets::clear_secret_providers();
    write_file(dir / "running.yaml", "connector:\n  name: t\n");
    // This load does install providers, which gives the later comparisons something to hold
    // against.
    ASSERT_TRUE(config::load_app_config(dir / "running.yaml"));
    const auto running = secrets::current_secret_providers();
    ASSERT_NE(running, nullptr);

    // The file now has a `secrets` section that differs from the running one; loading it into
    // service would install other providers and break the comparison below. It declares no
    // adapters, so the only point is the live source.
    write_file(dir / "config.yaml", "connector:\n  name: t\nsecrets:\n  cache_ttl_secs: 7\n");
    const std::vector<sources::SourceStatus> live = {{"mqtt", "line", true, std::nullopt, std::nullopt, 0}};
    EXPECT_EQ(DiscoveryApi::discover(dir / "config.yaml", live).body["count"], 1);
    EXPECT_EQ(secrets::current_secret_providers(), running);

    // A file that does not exist takes the same path as one that cannot be read: no declared
    // points, but still a 200 with the live sources.
    EXPECT_EQ(DiscoveryApi::discover(dir / "deleted.yaml", live).body,
              json({{"points", {point("mqtt:line", "line", "mqtt", nullptr, true, nullptr)}}, {"count", 1}}));
    EXPECT_EQ(secrets::current_secret_providers(), running);
    secrets::clear_secret_providers();
}

// The warning names the key whose value the reader refused, as the check
// and the reload do, so the operator can find it in the file.
TEST(DiscoveryApiTest, AFileThatDoesNotReadIsWarnedOfByItsKey) {
    TempDir dir;
    // The port is text where a number is expected, so the read fails on that key.
    write_file(dir / "config.yaml", "connector:\n  name: t\n  health_check_port: x\n");
    core::test_support::LogCapture log("kelm_loom::api::discovery");
    const std::vector<sources::SourceStatus> live = {{"mqtt", "line", true, std::nullopt, std::nullopt, 0}};
    // The failed read costs only the declared points; the live source is still listed.
    EXPECT_EQ(DiscoveryApi::discover(dir / "config.yaml", live).body["count"], 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning: Discovery config re-read failed (connector.health_check_port: "))
        << lines[0];
}

// The lines in turn: the header is dropped, A-1 is imported, the blank line is skipped, the line
// of three fields is an error, the opcua line is trimmed and loses its ninth field, the quoted
// asset is split at its comma, and A-2 replaces A-1.
TEST(MappingCsvTest, RowsFromLines) {
    const auto csv = parse_mapping_csv(
        "kind,device,tag,asset\r\n"
        "modbus,press-1,rpm,A-1\r\n"
        "\r\n"
        "modbus,press-1,temp\r\n"
        " opcua , kiln , temp ,  , Kiln 1 , p-7 , Temperature , C , extra\r\n"
        "mqtt,line,count,\"A,B\"\n"
        "modbus,press-1,rpm,A-2,Press\n");
    // Four lines were accepted but only three keys remain, as press-1's rpm occurs twice.
    EXPECT_EQ(csv.imported, 4U);
    EXPECT_EQ(csv.errors, 1U);
    using connector::MappingEntry;
    // The blank fourth field of the opcua row stays an empty string, whereas blank or missing
    // optional fields become nullopt. The later rpm row replaces the whole entry, which is how
    // "Press" gets in.
    EXPECT_EQ(csv.rows, (std::map<std::string, MappingEntry>{
                            {"modbus:press-1:rpm", {"A-2", "Press", std::nullopt, std::nullopt, std::nullopt}},
                            {"opcua:kiln:temp", {"", "Kiln 1", "p-7", "Temperature", "C"}},
                            {"mqtt:line:count", {"\"A", "B\"", std::nullopt, std::nullopt, std::nullopt}}}));
    // An empty text, a header alone and a bare newline hold no data lines. The header has four
    // fields, so it would count as imported if it were not skipped.
    for (const char* text : {"", "only,a,header,line\n", "\n"}) {
        const auto empty = parse_mapping_csv(text);
        EXPECT_EQ(empty.imported + empty.errors, 0U) << text;
    }
}

TEST(MappingApiTest, ReplaceMergeAndSave) {
    TempDir dir;
    connector::MappingStore store(dir.path(), {});
    connector::MappingTable table;
    // Inserted with z before a; the expected body can list them either way, as JSON objects
    // compare by key.
    table.entries["z:1:t"] = {"A-9", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    table.entries["a:1:t"] = {"A-1", "Press", std::nullopt, std::nullopt, "rpm"};
    EXPECT_EQ(MappingApi::update(store, table).body, json::parse(R"({"ok":true,"entries":2})"));
    EXPECT_EQ(MappingApi::get(store).body, json::parse(R"({"entries":{
        "a:1:t":{"asset_id":"A-1","asset_name":"Press","parameter_id":null,"parameter_name":null,"unit":"rpm"},
        "z:1:t":{"asset_id":"A-9","asset_name":null,"parameter_id":null,"parameter_name":null,"unit":null}}})"));

    // "h" is the header, the second line replaces the asset of z:1:t, and "bad,line" has two
    // fields and is counted as an error without stopping the import.
    EXPECT_EQ(MappingApi::import_csv(store, "h\nz,1,t,B-1\nbad,line\n").body,
              json::parse(R"({"ok":true,"imported":1,"errors":1})"));
    // Read back from disk and compared with memory, which shows that the merge was saved and that
    // a:1:t, absent from the CSV, survived it.
    const auto reloaded = connector::load_mapping_table(dir.path());
    EXPECT_EQ(reloaded, store.copy());
    EXPECT_EQ(reloaded.entries.at("z:1:t").asset_id, "B-1");
    EXPECT_EQ(reloaded.entries.at("a:1:t").asset_id, "A-1");

    // Update replaces where the import merges, so an empty table removes every entry, on disk as
    // well.
    EXPECT_EQ(MappingApi::update(store, {}).body, json::parse(R"({"ok":true,"entries":0})"));
    EXPECT_TRUE(connector::load_mapping_table(dir.path()).entries.empty());
}

TEST(MappingApiTest, AFailedSaveIsReportedAndMemoryKeepsTheChange) {
    TempDir dir;
    // The data directory is a file: nothing can be written beneath it.
    write_file(dir / "not-a-dir", "x");
    connector::MappingStore store(dir / "not-a-dir", {});
    const auto reply = MappingApi::import_csv(store, "h\nk,d,t,A\n");
    EXPECT_EQ(reply.body["ok"], false);
    // The counts describe the parsing and the merge, so they are reported even though the save
    // failed.
    EXPECT_EQ(reply.body["imported"], 1);
    EXPECT_TRUE(reply.body["error"].is_string());
    // The merged row stays in memory after the failed save, so the store and the disk differ until
    // a later save succeeds.
    EXPECT_EQ(store.copy().entries.size(), 1U);
    EXPECT_EQ(MappingApi::update(store, {}).body["ok"], false);
}

// Both CSV imports refuse a body that is not UTF-8 with the text reader's
// words and its reason.
class CsvBodyRoutes : public testing::EngineOverHttp {};

// Sends the same bad body to the mapping import and to the lookup import and expects identical
// replies, so a change to the wording in one route alone fails here.
TEST_F(CsvBodyRoutes, ABodyThatIsNotUtf8IsRefusedWithTheReason) {
    start();
    for (const char* target : {"/api/mapping/csv", "/api/lookups/outlets/import"}) {
        SCOPED_TRACE(target);
        // The byte 0xFF never occurs in valid UTF-8. The comma after it ends the hex escape, so
        // the literal holds exactly that byte.
        const auto reply = call(boost::beast::http::verb::post, target, "tag,device,path,unit\nA\xFF,m1,p,\n");
        EXPECT_EQ(reply.result_int(), 400);
        EXPECT_EQ(reply.body(), "Request body didn't contain valid UTF-8: invalid utf-8 sequence");
    }
}

}  // namespace
}  // namespace kelm::api::routes
