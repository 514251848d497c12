// Settings of the Modbus adapter (`adapters.modbus`): devices on Modbus TCP
// or RTU and the registers read from each. Spellings (transport, parity,
// orders, types, mappings) are kept as written; validation and the adapter
// check them. Devices added at run time read through the same declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::sources::modbus {

struct ModbusRegister {
    std::uint16_t address = 0;
    std::string name;
    std::string type = "uint16";
    std::optional<std::string> mapping;
    std::optional<std::string> axis_name;
    double scale = 1.0;
    // None: 1 for "bool" and "coil", 3 for every other type.
    std::optional<std::uint8_t> function;
    std::optional<std::uint8_t> bit;
    std::optional<std::uint16_t> length;
    std::optional<std::string> word_order;
    std::optional<std::string> byte_order;
    bool operator==(const ModbusRegister&) const = default;
};

// Serial settings, the timeout and the orders are left none when absent so
// that the adapter can tell a given value from its own default.
struct ModbusDevice {
    std::string id;
    std::optional<std::string> name;
    std::string transport = "tcp";
    std::string host;
    std::uint16_t port = 502;
    std::optional<std::string> serial_port;
    std::optional<std::uint32_t> baud_rate;
    std::uint8_t unit_id = 1;
    std::uint64_t interval_ms = 1000;
    std::optional<std::string> parity;
    std::optional<std::uint8_t> stop_bits;
    std::optional<std::uint8_t> data_bits;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> word_order;
    std::optional<std::string> byte_order;
    std::vector<ModbusRegister> registers;

    // The connection settings, then every register rule of the read plan;
    // the first failure (modbus_plan.hpp builds the plan).
    Result<void> validate() const;

    bool operator==(const ModbusDevice&) const = default;
};

struct ModbusAdapterConfig {
    bool enabled = false;
    std::vector<ModbusDevice> devices;
    bool operator==(const ModbusAdapterConfig&) const = default;
};

}  // namespace kelm::sources::modbus

namespace kelm::core {

template <>
struct RecordInfo<sources::modbus::ModbusRegister> {
    using R = sources::modbus::ModbusRegister;
    static constexpr std::string_view name = "ModbusRegister";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("address", &R::address).required(),
        field("name", &R::name).required(),
        field("type", &R::type),
        field("mapping", &R::mapping),
        field("axis_name", &R::axis_name),
        field("scale", &R::scale),
        field("function", &R::function),
        field("bit", &R::bit),
        field("length", &R::length),
        field("word_order", &R::word_order),
        field("byte_order", &R::byte_order),
    };
};

template <>
struct RecordInfo<sources::modbus::ModbusDevice> {
    using R = sources::modbus::ModbusDevice;
    static constexpr std::string_view name = "ModbusDevice";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("name", &R::name),
        field("transport", &R::transport),
        field("host", &R::host),
        field("port", &R::port),
        field("serial_port", &R::serial_port),
        field("baud_rate", &R::baud_rate),
        field("unit_id", &R::unit_id),
        field("interval_ms", &R::interval_ms),
        field("parity", &R::parity),
        field("stop_bits", &R::stop_bits),
        field("data_bits", &R::data_bits),
        field("timeout_ms", &R::timeout_ms),
        field("word_order", &R::word_order),
        field("byte_order", &R::byte_order),
        field("registers", &R::registers),
    };
};

template <>
struct RecordInfo<sources::modbus::ModbusAdapterConfig> {
    using R = sources::modbus::ModbusAdapterConfig;
    static constexpr std::string_view name = "ModbusAdapterConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled).required(),
        field("devices", &R::devices),
    };
};

extern template Result<sources::modbus::ModbusDevice> read_value<sources::modbus::ModbusDevice>(ValueSource&,
                                                                                                NullPolicy);
extern template void write_value<sources::modbus::ModbusDevice>(JsonWriter&, const sources::modbus::ModbusDevice&);
extern template Result<sources::modbus::ModbusAdapterConfig> read_value<sources::modbus::ModbusAdapterConfig>(
    ValueSource&, NullPolicy);
extern template void write_value<sources::modbus::ModbusAdapterConfig>(JsonWriter&,
                                                                       const sources::modbus::ModbusAdapterConfig&);

}  // namespace kelm::core
