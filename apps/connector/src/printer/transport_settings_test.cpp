/*
 * Checks how a transport link is read from YAML and JSON and written back, for both its TCP and
 * serial forms. Accepted inputs are compared as whole values, which also pins the defaults, and
 * some are written out again to fix the exact JSON. Refused inputs are compared by their full
 * error message, with the position removed.
 */
#include "printer/transport_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::printer {
namespace {

using core::test_support::read_yaml;
using core::test_support::yaml_error_without_position;

TEST(TransportConfig, ReadsBothKindsWithSerialDefaults) {
    auto tcp = read_yaml<TransportConfig>("kind: tcp\nhost: printer1\nport: 9100\nbaud: 19200\n");
    ASSERT_TRUE(tcp) << tcp.error().with_path();
    EXPECT_EQ(*tcp, TransportConfig(TcpTransport{"printer1", 9100}));
    EXPECT_EQ(transport_kind(*tcp), "tcp");
    // The unread `baud` of a TCP link is not carried.
    EXPECT_EQ(core::write_json_text(*tcp), R"({"kind":"tcp","host":"printer1","port":9100})");

    // Here `kind` follows another member, so the tag need not come first in a mapping.
    auto serial = read_yaml<TransportConfig>("path: /dev/ttyUSB0\nkind: serial\n");
    ASSERT_TRUE(serial) << serial.error().with_path();
    // Only the path is given; the remaining members keep the struct's defaults, such as 9600 baud
    // and 8 data bits.
    EXPECT_EQ(*serial, TransportConfig(SerialTransport{"/dev/ttyUSB0"}));
    EXPECT_EQ(transport_kind(*serial), "serial");
    // Positionally: the kind, then the members in order, defaults after.
    auto listed = read_yaml<TransportConfig>("[serial, COM3, 19200]");
    ASSERT_TRUE(listed) << listed.error().with_path();
    SerialTransport com3{"COM3"};
    com3.baud = 19200;
    EXPECT_EQ(*listed, TransportConfig(com3));
    EXPECT_EQ(core::write_json_text(*serial),
              R"({"kind":"serial","path":"/dev/ttyUSB0","baud":9600,"data_bits":8,"parity":"none",)"
              R"("stop_bits":1,"flow_control":"none"})");

    // Sets every serial member to something other than its default. `{even: ~}` shows that an enum
    // word is also accepted as a mapping from the word to null.
    auto full = read_yaml<TransportConfig>(
        "kind: serial\npath: COM3\nbaud: 19200\ndata_bits: 9\nparity: {even: ~}\nstop_bits: 3\n"
        "flow_control: hardware\n");
    ASSERT_TRUE(full) << full.error().with_path();
    // Widths only: 9 data bits and 3 stop bits are for validation to refuse.
    EXPECT_EQ(*full, TransportConfig(SerialTransport{"COM3", 19200, 9, Parity::even, 3, FlowControl::hardware}));
}

// Words are matched with case, so `TCP` and `Even` are refused, and numbers are not converted from
// strings or floating point values.
TEST(TransportConfig, RefusesBadShapesWordsAndWidths) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // The numeric limits are probed just outside the range: 65536 and -1 for the 16-bit port, 256
    // for the 8-bit `data_bits`. In `[tcp, h]` the tag is not counted, so the length reported is 1
    // where 2 members are expected. A bad value is prefixed with its field, a missing field is
    // not.
    const Case cases[] = {
        {"host: h\nport: 1\n", "missing field `kind`"},
        {"kind: TCP\nhost: h\nport: 1\n", "unknown variant `TCP`, expected `tcp` or `serial`"},
        {"kind: 5\n", "kind: invalid type: integer `5`, expected variant identifier"},
        {"kind: tcp\nkind: tcp\n", "duplicate field `kind`"},
        {"kind: tcp\nhost: h\n", "missing field `port`"},
        {"kind: serial\nbaud: 1\n", "missing field `path`"},
        {"kind: tcp\nhost: h\nport: 65536\n", "port: invalid value: integer `65536`, expected u16"},
        {"kind: tcp\nhost: h\nport: -1\n", "port: invalid value: integer `-1`, expected u16"},
        {"kind: tcp\nhost: h\nport: '9100'\n", "port: invalid type: string \"9100\", expected u16"},
        {"kind: tcp\nhost: h\nport: 9100.0\n", "port: invalid type: floating point `9100.0`, expected u16"},
        {"kind: tcp\nhost: 5\nport: 1\n", "host: invalid type: integer `5`, expected a string"},
        {"kind: serial\npath: p\ndata_bits: 256\n", "data_bits: invalid value: integer `256`, expected u8"},
        {"kind: serial\npath: p\nparity: Even\n",
         "parity: unknown variant `Even`, expected one of `none`, `even`, `odd`"},
        {"kind: serial\npath: p\nflow_control: xon\n",
         "flow_control: unknown variant `xon`, expected one of `none`, `software`, `hardware`"},
        {"[tcp, h]", "invalid length 1, expected struct variant TransportConfig::Tcp with 2 elements"},
        {"tcp", "invalid type: string \"tcp\", expected internally tagged enum TransportConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<TransportConfig>(c.yaml), c.message) << c.yaml;
}

TEST(TransportConfig, JsonFormsReadAlike) {
    // `nlohmann::json` keeps object keys sorted, so the reader meets host, kind, port whatever the
    // order in the text; the tag must be found in the middle.
    auto v = core::read_json_value<TransportConfig>(nlohmann::json::parse(R"({"port":7,"kind":"tcp","host":"h"})"));
    ASSERT_TRUE(v) << v.error().with_path();
    EXPECT_EQ(*v, TransportConfig(TcpTransport{"h", 7}));
    auto missing = core::read_json_value<TransportConfig>(nlohmann::json::parse(R"({"host":"h"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `kind`");
}

}  // namespace
}  // namespace kelm::printer
