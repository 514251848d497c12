/*
 * Pins how Modbus settings are read from YAML and JSON and what is written back. Written cases
 * pair an input with the JSON its record produces, so they show defaults, omitted members and
 * member order at once; error cases pair an input with its message. Reading checks only shape and
 * integer width, so values that validation would refuse still pass here.
 */
#include "sources/modbus/modbus_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::sources::modbus {
namespace {

using namespace sources::settings_testing;

// The switch has no fallback even though the struct initialises it to false: leaving it out is an
// error, with or without devices. A null device list, on the other hand, reads as an empty one.
TEST(ModbusAdapterConfig, EnabledIsRequired) {
    const WrittenCase cases[] = {
        {"{enabled: false, devices: []}", R"({"enabled":false,"devices":[]})"},
        {"{enabled: false, devices: ~}", R"({"enabled":false,"devices":[]})"},
    };
    expect_written<ModbusAdapterConfig>(cases);
    const ErrorCase errors[] = {
        {"{devices: []}", "missing field `enabled`"},
        {"{devices: [{id: d1}]}", "missing field `enabled`"},
        {"{enabled: true, devices: [{host: h}]}", "devices[0]: missing field `id`"},
    };
    expect_errors<ModbusAdapterConfig>(errors);
}

// Optional members without a value are left out of the output, while plain members such as host
// and port are written with their defaults. The second case shows that an explicit null equals an
// absent key, also for the register list.
TEST(ModbusDevice, DefaultsLeaveAdapterValuesUnset) {
    const WrittenCase cases[] = {
        {"{id: d1}",
         R"({"id":"d1","transport":"tcp","host":"","port":502,"unit_id":1,"interval_ms":1000,"registers":[]})"},
        {"{id: d1, name: ~, serial_port: ~, baud_rate: ~, parity: ~, stop_bits: ~, data_bits: ~, timeout_ms: ~,"
         " word_order: ~, byte_order: ~, registers: ~}",
         R"({"id":"d1","transport":"tcp","host":"","port":502,"unit_id":1,"interval_ms":1000,"registers":[]})"},
        // Spellings are kept as written: validation and the adapter judge them.
        {"{id: d1, transport: RTU, serial_port: /dev/ttyS0, baud_rate: 0, unit_id: 0, parity: E, stop_bits: 3,"
         " data_bits: 9, timeout_ms: 0, word_order: ' Little ', byte_order: sideways}",
         R"({"id":"d1","transport":"RTU","host":"","port":502,"serial_port":"/dev/ttyS0","baud_rate":0,"unit_id":0,)"
         R"("interval_ms":1000,"parity":"E","stop_bits":3,"data_bits":9,"timeout_ms":0,"word_order":" Little ",)"
         R"("byte_order":"sideways","registers":[]})"},
    };
    expect_written<ModbusDevice>(cases);
}

TEST(ModbusDevice, Errors) {
    // The limits follow the member types, so 256 fails for a u8 and 65536 for a u16. Null is fine
    // for the optional parity, whose expected text stands for a read that succeeds, but not for
    // transport, a plain string. The element counts 16 and 11 are the numbers of declared fields
    // and change when a field is added. With both required register members absent, the address is
    // reported, being declared first.
    const ErrorCase cases[] = {
        {"{}", "missing field `id`"},
        // The positional form: an empty array lacks the id, a register its name.
        {"[]", "invalid length 0, expected struct ModbusDevice with 16 elements"},
        {"{id: d1, registers: [[0]]}", "registers[0]: invalid length 1, expected struct ModbusRegister with 11 elements"},
        {"{id: d1, unit_id: 256}", "unit_id: invalid value: integer `256`, expected u8"},
        {"{id: d1, unit_id: -1}", "unit_id: invalid value: integer `-1`, expected u8"},
        {"{id: d1, port: 65536}", "port: invalid value: integer `65536`, expected u16"},
        {"{id: d1, baud_rate: '9600'}", "baud_rate: invalid type: string \"9600\", expected u32"},
        {"{id: d1, baud_rate: 4294967296}", "baud_rate: invalid value: integer `4294967296`, expected u32"},
        {"{id: d1, stop_bits: 1.0}", "stop_bits: invalid type: floating point `1.0`, expected u8"},
        {"{id: d1, data_bits: 256}", "data_bits: invalid value: integer `256`, expected u8"},
        {"{id: d1, timeout_ms: -1}", "timeout_ms: invalid value: integer `-1`, expected u64"},
        {"{id: d1, transport: 1}", "transport: invalid type: integer `1`, expected a string"},
        {"{id: d1, parity: ~}", "<read without error>"},
        {"{id: d1, transport: ~}", "transport: invalid type: null, expected a string"},
        {"{id: d1, registers: [{address: 0}]}", "registers[0]: missing field `name`"},
        {"{id: d1, registers: [{name: r}]}", "registers[0]: missing field `address`"},
        {"{id: d1, registers: [{}]}", "registers[0]: missing field `address`"},
        {"{id: d1, registers: [{address: 65536, name: r}]}",
         "registers[0].address: invalid value: integer `65536`, expected u16"},
    };
    expect_errors<ModbusDevice>(cases);
}

TEST(ModbusRegister, DefaultsAndValues) {
    // In the positional form trailing members may be left off and take their defaults. In the
    // third case the two nulls hold the places of mapping and axis_name, so that 0.5 lands on
    // scale, the sixth member.
    const WrittenCase cases[] = {
        {"{address: 0, name: r}", R"({"address":0,"name":"r","type":"uint16","scale":1.0})"},
        {"[0, r]", R"({"address":0,"name":"r","type":"uint16","scale":1.0})"},
        {"[3, r, int16, ~, ~, 0.5]", R"({"address":3,"name":"r","type":"int16","scale":0.5})"},
        // An integer scale reads as a float.
        {"{address: 1, name: r, scale: 2}", R"({"address":1,"name":"r","type":"uint16","scale":2.0})"},
        {"{address: 65535, name: r, type: ' Coil ', mapping: state, axis_name: X, scale: -0.5, function: 5,"
         " bit: 16, length: 0, word_order: little, byte_order: big}",
         R"({"address":65535,"name":"r","type":" Coil ","mapping":"state","axis_name":"X","scale":-0.5,)"
         R"("function":5,"bit":16,"length":0,"word_order":"little","byte_order":"big"})"},
    };
    expect_written<ModbusRegister>(cases);
    // Checks the member itself, as the written text alone would not show what the reader stored.
    EXPECT_EQ(yaml_value<ModbusRegister>("{address: 0, name: r, scale: 2}").scale, 2.0);
    // No function given: the adapter picks one by type, so the reader keeps none.
    EXPECT_EQ(yaml_value<ModbusRegister>("{address: 0, name: r, type: coil}").function, std::nullopt);
    // Non-finite scales read; the register checks refuse them.
    EXPECT_TRUE(std::isinf(yaml_value<ModbusRegister>("{address: 0, name: r, scale: .inf}").scale));
    // Scale is a plain number, not an optional one, so null is refused where a null mapping is
    // accepted.
    const ErrorCase errors[] = {
        {"{address: 0, name: r, scale: '2'}", "scale: invalid type: string \"2\", expected f64"},
        {"{address: 0, name: r, scale: ~}", "scale: invalid type: null, expected f64"},
        {"{address: 0, name: r, function: 256}", "function: invalid value: integer `256`, expected u8"},
        {"{address: 0, name: r, length: 65536}", "length: invalid value: integer `65536`, expected u16"},
        {"{address: 0, name: 5}", "name: invalid type: integer `5`, expected a string"},
    };
    expect_errors<ModbusRegister>(errors);
}

// Devices added at run time arrive as JSON and read through the same
// declaration.
TEST(ModbusDevice, JsonTwin) {
    // The input puts scale before mapping and the registers before the timeout, to show that
    // member order does not matter when reading.
    auto d = core::read_json_text<ModbusDevice>(
        R"({"id":"d1","host":"plc","registers":[{"address":3,"name":"speed","scale":2,"mapping":"spindleSpeed"}],)"
        R"("timeout_ms":null})");
    ASSERT_TRUE(d) << d.error().message;
    // Output follows the declared order whatever the input's was: mapping precedes scale again,
    // the null timeout is gone, and the integer scale 2 comes back as 2.0.
    EXPECT_EQ(core::write_json_text(*d),
              R"({"id":"d1","transport":"tcp","host":"plc","port":502,"unit_id":1,"interval_ms":1000,)"
              R"("registers":[{"address":3,"name":"speed","type":"uint16","mapping":"spindleSpeed","scale":2.0}]})");
    auto bad = core::read_json_text<ModbusDevice>(R"({"id":"d1","unit_id":300})");
    ASSERT_FALSE(bad);
    // The position is that of the last digit of 300, the 24th character of the text. The member's
    // path is kept in its own field, not in the message.
    EXPECT_EQ(bad.error().message, "invalid value: integer `300`, expected u8 at line 1 column 24");
    EXPECT_EQ(bad.error().path, "unit_id");
}

}  // namespace
}  // namespace kelm::sources::modbus
