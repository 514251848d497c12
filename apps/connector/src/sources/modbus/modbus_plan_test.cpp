/*
 * Checks both ends of the Modbus plan code: which devices validate() accepts or refuses, and how
 * build_read_plan() splits registers into requests. The validation tests start from one sound TCP
 * device and apply an edit to a fresh copy, so a result can be traced to that edit. The planning
 * test builds register lists around the request limits and compares start, quantity and order.
 */
#include "sources/modbus/modbus_plan.hpp"
#include "sources/modbus/modbus_test_support.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kelm::sources::modbus {
namespace {

using testing::reg;

// The baseline must itself pass validation, or the refusal cases would stop at an unrelated error.
// Transport "tcp" and port 502 come from the struct's defaults.
ModbusDevice tcp_device() {
    ModbusDevice d;
    d.id = "mb-1";
    d.host = "10.0.0.9";
    d.registers = {reg("temp", 0)};
    return d;
}

TEST(ModbusDeviceValidate, AcceptsSoundDevices) {
    const std::function<void(ModbusDevice&)> edits[] = {
        [](ModbusDevice&) {},
        [](ModbusDevice& d) {
            // Transport is matched trimmed and without regard to case, and an RTU device needs no
            // host.
            d.transport = " RTU ";
            d.host.clear();
            d.serial_port = "/dev/ttyUSB0";
        },
        [](ModbusDevice& d) {
            d.transport = "rtu";
            d.serial_port = "/dev/ttyS1";
            // The one-letter spelling "E" is accepted for even parity.
            d.parity = "E";
            d.data_bits = 7;
            d.stop_bits = 2;
            d.baud_rate = 19200;
        },
        [](ModbusDevice& d) {
            // Names that differ only in case count as distinct; the refusal test has the exact
            // duplicate.
            d.registers = {reg("temp", 0), reg("Temp", 1)};
        },
        [](ModbusDevice& d) { d.registers = {reg("a", 0, "Float32")}; },
        [](ModbusDevice& d) { d.word_order = " Little "; },
        [](ModbusDevice& d) {
            // The highest start a 125-word string can have: 65411 + 125 - 1 = 65535, the last
            // address.
            auto s = reg("label", 65411, "string");
            s.length = 125;
            d.registers = {s};
        },
        [](ModbusDevice& d) { d.registers = {reg("last", 65535)}; },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        auto d = tcp_device();
        edits[i](d);
        auto valid = d.validate();
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a device that passed.
        EXPECT_TRUE(valid.has_value()) << i << ": " << valid.error().message;
    }
}

TEST(ModbusDeviceValidate, RefusesWithEachMessage) {
    using D = ModbusDevice;
    // Supplies the serial port so that a case gets past that requirement and reaches the serial
    // setting it is about.
    const auto rtu = [](D& d) {
        d.transport = "rtu";
        d.serial_port = "/dev/ttyUSB0";
    };
    // The inner lambda captures the register by value because it outlives this call's parameter.
    const auto only = [](ModbusRegister r) { return [r](D& d) { d.registers = {r}; }; };
    struct Case {
        std::function<void(D&)> edit;
        std::string message;
    };
    auto bit_reg = reg("flag", 3, "bit");
    auto bit_high = bit_reg;
    bit_high.bit = 16;
    // Function 3 is in the allowed range but does not fit a coil, while 7 is outside 1..4; the two
    // give different messages.
    auto coil_fc3 = reg("run", 3, "coil");
    coil_fc3.function = 3;
    auto coil_fc7 = reg("run", 3, "coil");
    coil_fc7.function = 7;
    auto float_fc1 = reg("f", 3, "Float32");
    float_fc1.function = 1;
    auto string_no_len = reg("label", 0, "string");
    auto string_long = string_no_len;
    string_long.length = 126;
    // This register also lacks a length, yet the mapping message is expected, so the mapping check
    // has to come first.
    auto string_mapped = string_no_len;
    string_mapped.mapping = "state";
    auto string_past_end = string_no_len;
    string_past_end.length = 125;
    // One address further than the accepted string: 65412 + 125 - 1 = 65536. The float64 at 65533
    // fails the same way, as its four words would end at 65536.
    string_past_end.address = 65412;
    auto nan_scale = reg("t", 0);
    nan_scale.scale = std::numeric_limits<double>::quiet_NaN();
    auto bad_word_order = reg("t", 0);
    // The message quotes the value in lower case, "middle", and names the register; the
    // device-wide setting gives the same text without that prefix.
    bad_word_order.word_order = "Middle";
    auto bad_byte_order = reg("t", 0);
    bad_byte_order.byte_order = "swap";
    const Case cases[] = {
        {[](D& d) { d.id = " "; }, "modbus device id must be non-empty"},
        {[](D& d) { d.transport = "udp"; }, R"(modbus device 'mb-1': transport must be "tcp" or "rtu", got "udp")"},
        {[](D& d) { d.host = "  "; }, "modbus device 'mb-1': host is required for tcp"},
        {[](D& d) { d.port = 0; }, "modbus device 'mb-1': port must be non-zero"},
        {[](D& d) { d.transport = "rtu"; }, "modbus device 'mb-1': serial_port is required for rtu"},
        {[](D& d) {
             d.transport = "rtu";
             d.serial_port = " ";
         },
         "modbus device 'mb-1': serial_port is required for rtu"},
        {[&](D& d) {
             rtu(d);
             d.baud_rate = 0;
         },
         "modbus device 'mb-1': baud_rate must be non-zero"},
        {[&](D& d) {
             rtu(d);
             // Both settings are bad, so the expected message fixes the order: data bits are
             // judged before parity.
             d.data_bits = 9;
             d.parity = "mark";
         },
         "data_bits must be 5..=8, got 9"},
        {[&](D& d) {
             rtu(d);
             d.parity = " Mark";
         },
         R"(parity must be none, even or odd, got "mark")"},
        {[&](D& d) {
             rtu(d);
             d.stop_bits = 3;
         },
         "stop_bits must be 1 or 2, got 3"},
        {[](D& d) { d.timeout_ms = 0; }, "modbus device 'mb-1': timeout_ms must be non-zero"},
        {[](D& d) { d.word_order = "middle"; }, R"(word_order must be "big" or "little", got "middle")"},
        {[](D& d) { d.byte_order = "BADC"; }, R"(byte_order must be "big" or "little", got "badc")"},
        {[](D& d) { d.registers.clear(); }, "modbus device 'mb-1' has no registers"},
        {only(reg(" ", 12)), "register at address 12 has an empty name"},
        {[](D& d) {
             d.registers = {reg("temp", 0), reg("temp", 1)};
         },
         "duplicate register name 'temp'"},
        {only(nan_scale), "register 't': scale must be finite"},
        {only(reg("t", 0, " Word ")), R"(register 't': unknown type "word")"},
        {only(bit_reg), "register 'flag': type bit requires `bit`"},
        {only(bit_high), "register 'flag': bit must be 0..=15"},
        {only(coil_fc3), "register 'run': function 3 is incompatible with type coil"},
        {only(coil_fc7), "register 'run': function must be 1, 2, 3 or 4, got 7"},
        {only(float_fc1), "register 'f': function 1 is incompatible with type Float32"},
        {only(string_mapped), "register 'label': mapping is not valid for strings"},
        {only(string_no_len), "register 'label': type string requires `length`"},
        {only(string_long), "register 'label': string length must be 1..=125"},
        {only(string_past_end), "register 'label': address range exceeds 65535"},
        {only(reg("wide", 65533, "float64")), "register 'wide': address range exceeds 65535"},
        {only(bad_word_order), R"(register 't' word_order must be "big" or "little", got "middle")"},
        {only(bad_byte_order), R"(register 't' byte_order must be "big" or "little", got "swap")"},
    };
    for (const auto& c : cases) {
        auto d = tcp_device();
        c.edit(d);
        auto valid = d.validate();
        // Has to be an ASSERT, since the next line reads error(), which exists only on a refused
        // device.
        ASSERT_FALSE(valid.has_value()) << c.message;
        EXPECT_EQ(valid.error().message, c.message);
    }
}

TEST(BuildReadPlan, GroupsRegistersIntoRequests) {
    auto d = tcp_device();
    // The float64 covers words 0 to 3 and the second register lies inside it at 2, so the request
    // stays at 4 words and the overlap is not read twice.
    d.registers = {reg("wide", 0, "float64"), reg("narrow", 2)};
    auto plan = build_read_plan(d).value();
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].start, 0);
    EXPECT_EQ(plan[0].quantity, 4);
    // Offsets count from the start of the batch, not from address 0.
    EXPECT_EQ(plan[0].reads[1].offset, 2);

    d.registers.clear();
    // 126 single words are one more than a request may carry: addresses 0..124 fill the first, and
    // 125 goes alone into the second.
    for (int i = 0; i < 126; ++i) d.registers.push_back(reg("r" + std::to_string(i), static_cast<std::uint16_t>(i)));
    plan = build_read_plan(d).value();
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].quantity, 125);
    EXPECT_EQ(plan[1].start, 125);
    EXPECT_EQ(plan[1].quantity, 1);

    // The unused addresses 1 to 4 are not read to join the two registers, so each gets its own
    // request.
    d.registers = {reg("a", 0), reg("b", 5)};
    EXPECT_EQ(build_read_plan(d).value().size(), 2u);

    // Coils have their own limit of 2000 per request; one more opens a second.
    for (std::size_t count : {2000u, 2001u}) {
        d.registers.clear();
        for (std::size_t i = 0; i < count; ++i) {
            d.registers.push_back(reg("c" + std::to_string(i), static_cast<std::uint16_t>(i), "coil"));
        }
        EXPECT_EQ(build_read_plan(d).value().size(), count == 2000 ? 1u : 2u);
    }

    // Listed out of order on purpose: batches come out by function, then by start address.
    d.registers = {reg("h10", 10), reg("c3", 3, "coil"), reg("h0", 0)};
    plan = build_read_plan(d).value();
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].function, 1);
    EXPECT_EQ(plan[0].start, 3);
    EXPECT_EQ(plan[1].start, 0);
    EXPECT_EQ(plan[2].start, 10);
    // Sorting must not lose the link to the settings: address 10 is read last, but its
    // register_index is still 0, its place in the device's list.
    EXPECT_EQ(plan[2].reads[0].register_index, 0u);
}

}  // namespace
}  // namespace kelm::sources::modbus
